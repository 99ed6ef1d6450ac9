// Tasks: the main thread waits for SIGINT or SIGTERM; the health pass is a
// timer entry of the watcher's group; deployment, instances and proxy are
// started by InitWatcher (see the watcher_* files). Stop ends them all.
#include "main/watcher.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>

#include "conf/setting_failure.h"
#include "core/run/fire_deadline.h"
#include "util/log.h"
#include "util/root_cert.h"
#include "util/timefmt.h"

namespace tq::main {

namespace {

constexpr auto kPass = std::chrono::seconds(10);

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void BlockStopSignals() {
    sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Watcher InitWatcher(const std::string& location, const conf::SettingsMap& flags) {
    // The release is fetched only for a certificate issued under the root.
    if (auto problem = util::TrustedRootProblem(); !problem.empty())
        throw conf::SettingFailure("a trusted root certificate is required in watcher mode: " + problem,
                                   "TQ_ROOT_CERT_FILE");
    const util::Url proxy = util::Url::Parse(conf::GetText(flags, "_px"));
    const util::Url where = util::Url::Parse(location);
    Watcher w;
    try {
        w.Config = InitWatcherConfig(where, proxy, flags);
    } catch (const std::exception& e) {
        throw conf::SettingFailure(e.what(), "TQ_WATCHER_URL \"" + location + "\"");
    }
    ProxyReq(w.Config);
    return w;
}

void Watcher::Monitor() {
    WatcherConfigPtr wc = Config;
    util::Timer passes = util::Every(*wc->tasks, kPass, "main.Monitor", [wc] {
        util::DbgLog("watcher began monitoring procedure at", util::FormatRFC3339Nano(std::chrono::system_clock::now()));
        main::Monitor(wc);
    });
    sigset_t set = stopSignals();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    passes.Cancel();
    Stop();
    throw std::runtime_error("system interrupted.");
}

void Watcher::Stop() {
    // One deadline for the way out. An instance's own stop is bounded by
    // STOP_BOUND as well; one that outlives it is killed.
    const core::FireDeadline deadline(core::STOP_BOUND);
    if (Config->proxy) Config->proxy->stop(deadline.Left());
    util::CancelTimersOf(*Config->tasks);
    util::StopChildren(Config->procList.Close(), deadline.Left());
    Config->tasks->Join(deadline.Left());
}

}  // namespace tq::main
