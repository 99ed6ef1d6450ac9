// The plugin launcher: companion programs listed in "plugins.yml", started
// once, 7 s after the settings set-up, each with its own entry of the list
// on its command line, and stopped when the agent ends. Load runs on the
// plugin task; Stop on whichever thread ends the process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "util/child_process.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::plugin {

class Plugin : public std::enable_shared_from_this<Plugin> {
public:
    // The mapping below the header member: plugin name -> entry.
    YAML::Node Content;

    // Reads "plugins.yml" from the working directory. Throws the read or
    // parse error, or "invalid plugin header." + header when the header
    // member is missing or not a mapping.
    static std::shared_ptr<Plugin> NewPlugin(const std::string& header);

    // Starts every active entry, in the order of their names. Throws on an
    // entry of the wrong shape or a program that cannot start; the entries
    // after it are not started.
    void Load();
    // Stops the launch if still pending and every started plugin, waiting
    // for them up to `grace` (then they are killed).
    void Stop(std::chrono::milliseconds grace);

private:
    Plugin() = default;
    void launch(const std::string& name, const YAML::Node& entry);

    std::string HEADER_PLUGIN;
    std::shared_ptr<util::TaskGroup> group_ = util::TaskGroup::Make("plugins");
    std::mutex mu_;
    std::vector<std::shared_ptr<util::ChildProcess>> children_;
    util::Timer launch_;
    bool stopped_ = false;

    friend void StartPluginTask(const std::shared_ptr<Plugin>& p, std::chrono::milliseconds delay);
};

// The plugin task: Load once, `delay` from now (a failure is reported and
// ends the task); the plugins are stopped before the process exits.
void StartPluginTask(const std::shared_ptr<Plugin>& p, std::chrono::milliseconds delay = std::chrono::seconds(7));

// The program and its arguments: "command" split at every single space,
// then "-plg" and the base64 of EntryYAML(entry).
std::vector<std::string> CommandLine(const std::string& command, const YAML::Node& entry);
// The entry as a YAML block mapping with its keys in sorted order.
std::string EntryYAML(const YAML::Node& entry);

}  // namespace tq::plugin
