// The watcher (-mod watcher): deploys a release named by a description,
// runs its instances as child processes on consecutive ports, forwards
// requests to them and restarts those that stop answering. WatcherConfig is
// shared by the deployment, the instance tasks, the proxy's request threads
// and the health pass; the instance table is behind its read-write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf/settings_map.h"
#include "net/http_server.h"
#include "util/chan.h"
#include "util/child_process.h"
#include "util/tasks.h"
#include "util/timers.h"
#include "util/url.h"

namespace tq::main {

using Clock = std::chrono::steady_clock;

// One instance: its process (null until one has started), port, index and
// command line, and the back-off of its restarts.
struct CmdInfo {
    std::shared_ptr<util::ChildProcess> Cmd;
    std::string Port;
    std::string RefID;
    std::vector<std::string> Args;
    int Failures = 0;            // health checks failed in a row
    Clock::time_point NextStart;  // no restart before this
};

// The instance table by decimal index. Once closed it records nothing more,
// so a process started while the watcher stops is not forgotten.
class ProcessLocker {
public:
    // False (nothing recorded) once closed.
    bool Record(const std::string& index, const std::shared_ptr<util::ChildProcess>& cmd, const CmdInfo& info);
    void SetBackOff(const std::string& index, int failures, Clock::time_point next);
    std::optional<CmdInfo> Get(const std::string& index) const;
    std::map<std::string, CmdInfo> Snapshot() const;
    // Closes the table; the processes it held.
    std::vector<std::shared_ptr<util::ChildProcess>> Close();

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, CmdInfo> procs_;
    bool closed_ = false;
};

struct WatcherConfig {
    ProcessLocker procList;
    conf::SettingsMap flags;
    std::atomic<int64_t> NumHit{0};
    int64_t NumInst = 0;
    int64_t InitPort = 17990;
    // Instance tasks, the proxy and the health passes.
    std::shared_ptr<util::TaskGroup> tasks = util::TaskGroup::Make("watcher");
    std::shared_ptr<net::HttpServer> proxy;
};
using WatcherConfigPtr = std::shared_ptr<WatcherConfig>;

// Told once whether the instance's process started: empty, or the reason.
using StartSignal = std::shared_ptr<util::Chan<std::string>>;

// Fetches the description through `proxy` and deploys the first usable
// entry. Throws when the description cannot be fetched or read.
WatcherConfigPtr InitWatcherConfig(const util::Url& location, const util::Url& proxy, const conf::SettingsMap& flags);

// The instance command line: executable, -mod, -zon, -sst, -gpt <port>,
// -ins <index>, -tkn, -hst from the settings map, and -dbg.
std::vector<std::string> InstanceArgs(const std::string& executable, const conf::SettingsMap& flags,
                                      const std::string& port, const std::string& index);

// Starts one instance (INSTANCE_INDEX added to the watcher's environment),
// records it, signals `started`, copies its output to standard output as it
// arrives and returns when the process has ended. For an instance task.
void CreateProc(const WatcherConfigPtr& wc, const std::string& index, const std::string& port,
                const StartSignal& started, const std::vector<std::string>& args);
// Runs CreateProc as an instance task; the signal is returned.
StartSignal StartInstance(const WatcherConfigPtr& wc, const std::string& index, const std::string& port,
                          const std::vector<std::string>& args);

// The port a request goes to: the instance the TQ_HTTP_HEADER value names
// ("<anything>:<index>[:...]"), else the next in turn; empty with no
// instance deployed.
std::string ChooseInstancePort(WatcherConfig& wc, const std::string& headerValue);
// Serves the proxy on InitPort as a task until the watcher stops.
void ProxyReq(const WatcherConfigPtr& wc);

// One health pass over every instance, restarting those that do not answer.
void Monitor(const WatcherConfigPtr& wc);
// The gateway health record the instance on `port` answers; throws
// "health check call failed." without an answer.
nlohmann::json AgentHealthCheck(const std::string& port);
// How long after its failures-th restart in a row an instance waits before
// the next: 10 s doubling up to a minute.
std::chrono::seconds RestartDelay(int failures);

class Watcher {
public:
    WatcherConfigPtr Config;

    // The health pass every 10 s until SIGINT or SIGTERM; then the instances
    // are stopped and waited for and "system interrupted." is thrown.
    [[noreturn]] void Monitor();
    // Stops the proxy, the health passes and every instance, all within one
    // STOP_BOUND.
    void Stop();
};

// Parses the proxy (-pxy) and the location, deploys and starts the proxy.
// The caller must have blocked SIGINT and SIGTERM (BlockStopSignals) before
// any thread started, so that Monitor receives them.
Watcher InitWatcher(const std::string& location, const conf::SettingsMap& flags);
void BlockStopSignals();

}  // namespace tq::main
