// Reads a configuration (YAML file or JSON document) into a new settings map
// against a template map. Values keep the type they have in the document;
// text values get environment expansion. Any thread; the template is only read.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "conf/settings_map.h"

namespace tq::main {

class AgentConfig {
public:
    conf::SettingsMap Template;

    // An absolute path names the file; any other is read relative to the
    // working directory. Below the top-level
    // brand header member, its "conf" mapping holds flag names and values.
    conf::SettingsMap LoadFromYAML(const std::string& path) const;
    // One flat JSON object from flag names to values.
    conf::SettingsMap LoadFromJSON(const std::string& bytes) const;
    // The step common to both: a decoded object of flag names and values
    // (numbers as integers or floating point, YAML already resolved).
    conf::SettingsMap LoadConfigMap(const nlohmann::json& config) const;
};

// $NAME and ${NAME} replaced by the environment's value (nothing when unset);
// a dollar sign not followed by a name stays.
std::string ExpandEnv(const std::string& s);

// Resolves a YAML document into JSON values as YAML 1.1 does for plain
// scalars (int, float, bool, null, else text); quoted scalars stay text.
// Throws std::runtime_error on a parse failure.
nlohmann::json YAMLToJSON(const std::string& text);

}  // namespace tq::main
