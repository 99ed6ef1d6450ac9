/*
 * Settles each wait by moving its entry out of the map within one Modify call, so when a b7, a cut
 * and a teardown race for one bind id, a single caller gets the entry and the others find nothing.
 */
#include "core/gw_client/gw_client_pending.h"

#include "util/log.h"

namespace tq::core {

void PendingLocals::Wait(util::TaskGroup& tasks, const std::string& bindId, FuseAgentPtr local,
                         std::function<void()> expired) {
    waits_.Set(bindId, Entry{util::After(tasks, timeout, "localPending", std::move(expired)), std::move(local), ""});
}

bool PendingLocals::Pair(const std::string& bindId, const std::string& sessionId) {
    bool paired = false;
    waits_.Modify(bindId, [&](std::optional<Entry>& v) {
        // A second data connection for the same bind id gets false and cannot replace the first
        // one's session.
        if (!v || !v->sessionId.empty()) return;
        v->sessionId = sessionId;
        paired = true;
    });
    return paired;
}

bool PendingLocals::Take(const std::string& bindId, const std::string& sessionId) {
    return take(bindId, sessionId).has_value();
}

std::optional<std::string> PendingLocals::Cut(const std::string& bindId, const std::string& why) {
    auto wait = take(bindId, "");
    if (!wait) return std::nullopt;
    util::ErrLog("local connection (bind# " + bindId + ") " + why);
    if (wait->local) wait->local->Conn->Reset();
    // An unpaired wait yields "", which still differs from nullopt, so endPending runs
    // DeleteSession for it too.
    return wait->sessionId;
}

void PendingLocals::Clear() {
    for (const auto& e : waits_.Entries()) take(e.first, "");
}

void PendingLocals::Close() {
    for (auto& [bindId, wait] : waits_.Close()) wait.timer.Cancel();
}

std::optional<PendingLocals::Entry> PendingLocals::take(const std::string& bindId, const std::string& sessionId) {
    std::optional<Entry> taken;
    waits_.Modify(bindId, [&](std::optional<Entry>& v) {
        // A wait paired with "s1" stays put when asked for "s2"; an empty id takes it whether
        // paired or not.
        if (!v || (!sessionId.empty() && v->sessionId != sessionId)) return;
        taken = std::move(v);
        // A moved-from optional still holds a value, so without this reset a hollow entry would
        // remain.
        v.reset();
    });
    if (taken) taken->timer.Cancel();
    return taken;
}

}  // namespace tq::core
