// PendingLocals: the local connections of a gateway that accepts them itself
// (gw:client), each from the b4 that asks a server agent for a data
// connection until the b7 that starts its pipe. A wait is filed with its
// timer, paired by the admission of its data connection, and decided once:
// taken by its b7, cut (its timer, a refusal, a b4 or b5 that cannot go
// out), which resets the local connection so the application learns that
// no tunnel carried it, or dropped by the session's teardown. Any thread;
// nothing here blocks or writes to a connection under the map's lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/tunnel/fuse_agent.h"
#include "core/tunnel/locker.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::core {

// A local connection is given this long from its accept until its server
// agent confirms the session (b7); after that it is closed, so one whose
// b4 found no taker, or whose data connection never came, holds nothing.
inline constexpr std::chrono::seconds LOCAL_PENDING_TIMEOUT{12};

class PendingLocals {
public:
    // Shorter in tests, so that they see the timer act.
    std::chrono::milliseconds timeout = LOCAL_PENDING_TIMEOUT;

    // Files the wait of `local` under `bindId`; when nothing has decided it
    // within `timeout`, `expired` runs as a task of `tasks`.
    void Wait(util::TaskGroup& tasks, const std::string& bindId, FuseAgentPtr local, std::function<void()> expired);
    // The admission pairs the wait with its session; false when there is no
    // wait or it is paired already.
    bool Pair(const std::string& bindId, const std::string& sessionId);
    // The b7 of `sessionId` takes the wait paired with it, for the pipe.
    bool Take(const std::string& bindId, const std::string& sessionId);
    // Ends the wait without a pipe: logs why, resets the local connection,
    // and hands back the session it was paired with ("" when none); nothing
    // when no wait was there.
    std::optional<std::string> Cut(const std::string& bindId, const std::string& why);
    // The teardown: the wait goes without a word.
    void Drop(const std::string& bindId) { take(bindId, ""); }
    bool Has(const std::string& bindId) const { return waits_.Has(bindId); }
    void Clear();
    // The role's stop: every wait ends with its timer, and a wait filed
    // later is refused (the caller's local connection is closed by the
    // sweep that closed the pool).
    void Close();

private:
    struct Entry {
        util::Timer timer;
        FuseAgentPtr local;
        std::string sessionId;  // once its data connection is paired
    };
    // The wait of `bindId` (with a session id: only when paired with it),
    // out of the map and its timer stopped.
    std::optional<Entry> take(const std::string& bindId, const std::string& sessionId);

    Locker<Entry> waits_;
};

}  // namespace tq::core
