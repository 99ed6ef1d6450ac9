// Tasks: the health pass, run as a timer task of the watcher's group every
// 10 s (never two at once); a restart is an instance task. The pass works on
// a snapshot of the instance table and writes back only the back-off.
#include <signal.h>

#include "conf/http_client.h"
#include "main/watcher.h"
#include "util/log.h"

namespace tq::main {

namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// A process that no longer answers is ended before its port is handed to
// the next one.
void endOld(const std::shared_ptr<util::ChildProcess>& cmd) {
    if (cmd) util::StopChildren({cmd}, std::chrono::seconds(2));
}

}  // namespace

nlohmann::json AgentHealthCheck(const std::string& port) {
    const std::string url = "http://localhost:" + port + "/health";
    util::DbgLog("_su", url);
    auto body = conf::ServiceReq(conf::NewRequest("GET", url), util::Url{});
    if (!body) throw std::runtime_error("health check call failed.");
    auto record = nlohmann::json::parse(*body, nullptr, false);
    return record.is_discarded() ? nlohmann::json::object() : record;
}

void Monitor(const WatcherConfigPtr& wc) {
    std::vector<std::pair<std::string, StartSignal>> restarts;
    for (const auto& [index, info] : wc->procList.Snapshot()) {
        util::DbgLog("k", index);
        util::DbgLog("Port", info.Port);
        nlohmann::json record = nlohmann::json::object();
        try {
            record = AgentHealthCheck(info.Port);
            if (info.Failures != 0) wc->procList.SetBackOff(index, 0, Clock::time_point{});
        } catch (const std::exception&) {
            const auto now = Clock::now();
            if (now < info.NextStart) {
                util::DbgLog("restart postponed. refId:", index, "failures:", info.Failures);
            } else {
                util::InfoLog("the agent process:", info.Cmd ? info.Cmd->Pid() : 0, "port:", info.Port, "refId:", index,
                              "is not responding. Watcher is rebooting this process.");
                // Half a pass early, so that the pass due at that time is not missed by
                // the jitter of the passes.
                wc->procList.SetBackOff(index, info.Failures + 1,
                                        now + RestartDelay(info.Failures + 1) - std::chrono::seconds(5));
                endOld(info.Cmd);
                restarts.emplace_back(index, StartInstance(wc, index, info.Port, info.Args));
            }
        }
        util::DbgLog("healthcheck response", record.dump());
        util::DbgLog("ci.Cmd.Args", joined(info.Args));
    }
    for (auto& [index, started] : restarts) {
        const std::string why = started->recv().value_or("the watcher is stopping.");
        if (!why.empty()) util::ErrLog("the agent process failed to restart. refId:", index, "err:", why);
    }
    util::DbgLog("monitor procedure finalised.");
}

}  // namespace tq::main
