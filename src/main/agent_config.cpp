/*
 * Turns a YAML file or JSON text into the agent's settings map. The YAML path converts the file to
 * JSON and picks the "conf" member under the brand's header; the JSON path takes its text as that
 * member directly. Both end in LoadConfigMap, which lays the members over a copy of Template,
 * checks their names against the command line flags and expands environment variables in string
 * values. Bad input is reported by exceptions.
 */
#include "main/agent_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "main/cli_flags.h"
#include "util/files.h"
#include "util/log.h"

namespace tq::main {

namespace {

using Json = nlohmann::json;

// These names are one character long, so "$10" is the variable "1" followed by a plain "0".
bool isSpecialVar(char c) {
    return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
}
bool isNameChar(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a dollar sign and how many characters it spans; an empty
// name with a width means bad syntax that is dropped.
std::pair<std::string, size_t> shellName(const std::string& s, size_t at) {
    // The caller makes sure that `at` is inside the string.
    if (s[at] == '{') {
        if (s.size() - at > 2 && isSpecialVar(s[at + 1]) && s[at + 2] == '}') return {s.substr(at + 1, 1), 3};
        for (size_t i = at + 1; i < s.size(); ++i) {
            if (s[i] == '}') {
                // Empty braces span two characters and name nothing, so "${}" vanishes from the
                // output.
                if (i == at + 1) return {"", 2};
                return {s.substr(at + 1, i - at - 1), i - at + 1};
            }
        }
        // Without a closing brace only the "${" is dropped: "${ab" comes out as "ab".
        return {"", 1};
    }
    if (isSpecialVar(s[at])) return {s.substr(at, 1), 1};
    size_t i = at;
    while (i < s.size() && isNameChar(s[i])) ++i;
    // Zero width, as in "$/x", tells ExpandEnv to keep the dollar sign as text.
    return {s.substr(at, i - at), i - at};
}

std::string typeName(const Json& v) {
    if (v.is_array()) return "[]interface {}";
    if (v.is_object()) return "map[string]interface {}";
    if (v.is_null()) return "<nil>";
    if (v.is_number_float()) return "float64";
    return v.type_name();
}

std::string yamlTag(const Json& v) {
    if (v.is_array()) return "!!seq";
    if (v.is_boolean()) return "!!bool";
    if (v.is_number_float()) return "!!float";
    if (v.is_number()) return "!!int";
    return "!!str";
}

conf::SettingValue memberValue(const std::string& name, const Json& v) {
    if (v.is_string()) return ExpandEnv(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(v.get<uint64_t>());
    // A fraction is cut towards zero, 2.9 to 2 and -2.9 to -2. The bound lies just below 2^63
    // (about 9.223e18), because casting a larger double to int64_t is undefined; NaN and infinity
    // fall through to the throw.
    if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 9.2e18)
        return static_cast<int64_t>(std::trunc(v.get<double>()));
    throw std::runtime_error("flag:" + name + " has unexpected value:" + "v:type: " + typeName(v));
}

// An absolute path names its file; any other is taken below the working
// directory.
std::vector<char> readConfigFile(const std::string& path) {
    if (path.empty() || path[0] != '/') return util::ReadFile(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Copies the text between variables and puts in their values; `i` marks the start of what is not
// yet copied. An unset variable adds nothing, and an inserted value is not itself expanded.
std::string ExpandEnv(const std::string& s) {
    std::string out;
    size_t i = 0;
    for (size_t j = 0; j < s.size(); ++j) {
        // A dollar sign that ends the string has no name after it and stays as text.
        if (s[j] != '$' || j + 1 >= s.size()) continue;
        out += s.substr(i, j - i);
        auto [name, width] = shellName(s, j + 1);
        if (name.empty() && width == 0) {
            out += '$';
        } else if (!name.empty()) {
            if (const char* v = std::getenv(name.c_str())) out += v;
        }
        // Stops on the name's last character, as the loop adds one more. In "a$HOME/b", j goes
        // from 1 to 5 and copying resumes at 6, the slash.
        j += width;
        i = j + 1;
    }
    return out + s.substr(std::min(i, s.size()));
}

conf::SettingsMap AgentConfig::LoadFromYAML(const std::string& path) const {
    auto bytes = readConfigFile(path);
    Json doc = YAMLToJSON(std::string(bytes.begin(), bytes.end()));
    // A document that is not a mapping does not read as one: the reader's error.
    if (!doc.is_null() && !doc.is_object())
        throw std::runtime_error("yaml: cannot unmarshal " + yamlTag(doc) + " into map[string]interface {}");
    const std::string& header = util::brand().HEADER_CONFIG;
    // The order matters: indexing a non-const Json object adds a missing key, so each member is
    // looked for before it is indexed. A null document passes the check above and is refused here.
    if (!doc.is_object() || !doc.contains(header) || !doc[header].is_object() || !doc[header].contains("conf") ||
        doc[header]["conf"].is_null())
        throw std::runtime_error("invalid config header." + header);
    return LoadConfigMap(doc[header]["conf"]);
}

conf::SettingsMap AgentConfig::LoadFromJSON(const std::string& bytes) const {
    return LoadConfigMap(Json::parse(bytes));
}

conf::SettingsMap AgentConfig::LoadConfigMap(const nlohmann::json& config) const {
    // Settings that the file does not name keep their Template value; Template itself is left
    // unchanged.
    conf::SettingsMap out = Template;
    if (!config.is_object()) throw std::runtime_error("mistyped configuration set.");
    const auto& table = CLI_FLAGS();
    for (auto it = config.begin(); it != config.end(); ++it) {
        auto entry = table.find(it.key());
        // One unknown name fails the whole load.
        if (entry == table.end()) throw std::runtime_error("unsupported flag:" + it.key());
        // Stored under the flag's key, while the Setting keeps the name as written in the file.
        out[entry->second.key] = std::make_shared<conf::Setting>(conf::Setting{it.key(), memberValue(it.key(), *it)});
    }
    // A gateway port given on the command line wins over the file.
    auto gt = Template.find("_gt");
    if (gt != Template.end() && gt->second) {
        // Only the text "7990" in Template lets the file's value stand; "8000", or a value that is
        // not a string, replaces it.
        auto text = std::get_if<std::string>(&gt->second->value);
        if (!text || *text != "7990") out["_gt"] = gt->second;
    }
    return out;
}

}  // namespace tq::main
