// Tasks: the plugin task (one timer entry of the plugins' group, running
// Load once) and one waiting task per started plugin. They share the list
// of started children with Stop, under the plugin's mutex.
#include <map>
#include <stdexcept>

#include "plugin/plugin.h"
#include "util/exit_hooks.h"
#include "util/log.h"

namespace tq::plugin {

namespace {

bool isText(const YAML::Node& n) { return n.IsDefined() && n.IsScalar(); }

}  // namespace

void Plugin::Load() {
    // In the order of the names; a map, since assigning a YAML::Node would
    // overwrite the node it refers to.
    std::multimap<std::string, YAML::Node> entries;
    for (const auto& kv : Content) entries.emplace(isText(kv.first) ? kv.first.Scalar() : "", kv.second);
    for (const auto& [name, entry] : entries) {
        if (!entry.IsMap() || !isText(entry["status"])) throw std::runtime_error("invalid plugin entry: " + name);
        if (entry["status"].Scalar() != "active") continue;
        if (name.empty()) throw std::runtime_error("invalid plugin name.");
        launch(name, entry);
    }
}

void Plugin::launch(const std::string& name, const YAML::Node& entry) {
    util::InfoLog("plugin: " + name + " initialising..");
    const YAML::Node command = entry["command"];
    if (!isText(command)) throw std::runtime_error("invalid plugin command: " + name);
    util::ChildOptions o;
    o.argv = CommandLine(command.Scalar(), entry);
    o.searchPath = true;
    std::shared_ptr<util::ChildProcess> child;
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        child = util::ChildProcess::Start(o);
        children_.push_back(child);
    }
    util::InfoLog("plugin: " + name + " loaded.");
    group_->Start("plugin.wait", [child, name] {
        child->Wait();
        util::InfoLog("plugin " + name + " has exited.");
    });
}

void Plugin::Stop(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<util::ChildProcess>> children;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        launch_.Cancel();
        children = children_;
    }
    util::StopChildren(children, grace);
    group_->Join(grace);
}

void StartPluginTask(const std::shared_ptr<Plugin>& p, std::chrono::milliseconds delay) {
    std::lock_guard lk(p->mu_);
    p->launch_ = util::After(*p->group_, delay, "plugin.Load", [p] { p->Load(); });
    util::AtExit([p] { p->Stop(std::chrono::seconds(5)); });
}

}  // namespace tq::plugin
