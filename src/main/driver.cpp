#include "main/driver.h"

#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "api/agent_api_start.h"
#include "api/oauth2_start.h"
#include "conf/setting_failure.h"
#include "main/agent_config.h"
#include "main/agent_ops.h"
#include "main/cli_flags.h"
#include "main/watcher.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/metrics.h"
#include "util/panic.h"

namespace tq::main {

namespace {

void initLogging(const conf::SettingsMap& m, const std::string& mode, const std::string& instance) {
    util::Init(mode, instance, conf::GetBool(m, "_dg"));
}

// The configuration file's settings; a file that cannot be read or used
// names -cfg as the setting at fault.
conf::SettingsMap loadConfigFile(const conf::SettingsMap& cfm, const std::string& cfg) {
    try {
        return AgentConfig{cfm}.LoadFromYAML(cfg);
    } catch (const conf::SettingFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw conf::SettingFailure(e.what(), "-cfg \"" + cfg + "\"");
    }
}

void runWatcher(const conf::SettingsMap& cfm) {
    std::string cfg = conf::GetText(cfm, "_cf");
    if (cfg.empty()) throw conf::SettingFailure("config file (-cfg) missing in watcher mode.", "-cfg");
    // Before any thread starts, so that every thread inherits the blocked
    // stop signals and the watcher's wait receives them.
    BlockStopSignals();
    initLogging(cfm, "watcher", "00");
    InitWatcher(util::WatcherURL(), loadConfigFile(cfm, cfg)).Monitor();
}

void runAgent(const conf::SettingsMap& cfm) {
    conf::SettingsMap m = cfm;
    if (std::string cfg = conf::GetText(cfm, "_cf"); !cfg.empty()) m = loadConfigFile(cfm, cfg);
    initLogging(m, conf::GetText(m, "_md"), conf::GetText(m, "_is"));
    AgentOps ops = NewAgentOps(m);
    ops.Start();
}

// The API mode reads every configuration against the command line's own
// settings and makes its roles as an agent run does.
void runAgentAPI(const conf::SettingsMap& cfm) {
    initLogging(cfm, conf::GetText(cfm, "_md"), conf::GetText(cfm, "_is"));
    api::OperationMaker maker{
        [cfm](const std::string& json) { return AgentConfig{cfm}.LoadFromJSON(json); },
        [](const conf::SettingsMap& m) { return NewAgentOps(m).Agent; },
    };
    api::InitAgentAPI(cfm, std::move(maker));
}

void chooseMode(const conf::SettingsMap& cfm) {
    if (conf::GetBool(cfm, "_ht")) return runAgentAPI(cfm);
    if (conf::GetBool(cfm, "_ou")) {
        initLogging(cfm, conf::GetText(cfm, "_md"), conf::GetText(cfm, "_is"));
        return api::InitOAuth2(cfm);
    }
    if (conf::GetText(cfm, "_md") == "watcher") return runWatcher(cfm);
    runAgent(cfm);
}

}  // namespace

std::string ExceptionLine(const std::string& failure) {
    return " [TQ Agent] main pacakge exception: " + failure + "\n";
}

std::string SettingAtFaultLine(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const conf::SettingFailure& f) {
        return conf::SettingAtFault(f.Setting(), f.Detail());
    } catch (...) {
        return "";
    }
}

void Main(const std::string& program, const std::vector<std::string>& args) {
    try {
        FlagSet flags(program);
        conf::SettingsMap cfm = RegisterFlags(flags);
        if (flags.Parse(args, std::cerr) != 0) util::Exit(2);
        util::SetBrand(util::ProductBrand());
        util::metrics::SetBuildVersion(conf::REV);
        chooseMode(cfm);
    } catch (...) {
        std::string line = ExceptionLine(util::FailureText(std::current_exception()));
        std::cout.flush();
        [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
        // Standard error tells it too, and ends with the setting to mend.
        util::EchoToStderr(line);
        if (auto fault = SettingAtFaultLine(std::current_exception()); !fault.empty()) util::StderrLine(fault);
        util::Exit(1);
    }
    util::Exit(0);
}

}  // namespace tq::main
