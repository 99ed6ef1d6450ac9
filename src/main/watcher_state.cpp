// The instance table and the pure parts of an instance: its command line
// and the back-off of its restarts.
#include <algorithm>

#include "main/watcher.h"

namespace tq::main {

bool ProcessLocker::Record(const std::string& index, const std::shared_ptr<util::ChildProcess>& cmd,
                           const CmdInfo& info) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    auto it = procs_.find(index);
    // An existing entry keeps its Failures and NextStart, so a restart does not wipe the back-off
    // that the health pass set just before; a passed health check resets it.
    CmdInfo next = it == procs_.end() ? info : it->second;
    next.Port = info.Port;
    next.RefID = info.RefID;
    next.Args = info.Args;
    // A null process leaves the previous one in place.
    if (cmd) next.Cmd = cmd;
    procs_[index] = std::move(next);
    return true;
}

void ProcessLocker::SetBackOff(const std::string& index, int failures, Clock::time_point next) {
    std::unique_lock lk(mu_);
    if (auto it = procs_.find(index); it != procs_.end()) {
        it->second.Failures = failures;
        it->second.NextStart = next;
    }
}

std::optional<CmdInfo> ProcessLocker::Get(const std::string& index) const {
    std::shared_lock lk(mu_);
    auto it = procs_.find(index);
    if (it == procs_.end()) return std::nullopt;
    return it->second;
}

// A copy, so that the slow health checks and restarts run without holding the lock.
std::map<std::string, CmdInfo> ProcessLocker::Snapshot() const {
    std::shared_lock lk(mu_);
    return procs_;
}

// Closing and collecting share one exclusive lock: a process is either in the returned list, or
// its Record comes later, returns false and CreateProc ends it.
std::vector<std::shared_ptr<util::ChildProcess>> ProcessLocker::Close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    std::vector<std::shared_ptr<util::ChildProcess>> out;
    for (const auto& [index, info] : procs_)
        if (info.Cmd) out.push_back(info.Cmd);
    return out;
}

std::vector<std::string> InstanceArgs(const std::string& executable, const conf::SettingsMap& flags,
                                      const std::string& port, const std::string& index) {
    return {executable,
            "-mod", conf::GetText(flags, "_md"),
            "-zon", conf::GetText(flags, "_zn"),
            "-sst", conf::GetText(flags, "_sh"),
            "-gpt", port,
            "-ins", index,
            "-tkn", conf::GetText(flags, "_tk"),
            "-hst", conf::GetText(flags, "_gh"),
            "-dbg"};
}

// Failures 1, 2, 3 give 10, 20 and 40 s; 4 reaches 80 and is cut to 60. The loop stops once s
// reaches 60, so a large count cannot overflow.
std::chrono::seconds RestartDelay(int failures) {
    int64_t s = 10;
    for (int i = 1; i < failures && s < 60; ++i) s *= 2;
    return std::chrono::seconds(std::min<int64_t>(s, 60));
}

}  // namespace tq::main
