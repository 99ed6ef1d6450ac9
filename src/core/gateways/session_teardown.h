// What the gateway kinds' session teardowns do alike: both ends of a
// session closed, and the teardown's own log lines. Any thread; any number
// of teardowns may run at once.
#pragma once

#include <exception>
#include <string>

#include "core/tunnel/session_entry.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

// Closes both ends; a null end is absent.
template <typename S, typename C>
void CloseEnds(const SessionEntry<S, C>& s) {
    if (s.server && s.server->Conn) s.server->Conn->Close();
    if (s.client && s.client->Conn) s.client->Conn->Close();
}

// Runs `teardown`, then logs that the session and its bind id left the
// pools; a failure is logged after `failed`, caught, and ends the teardown.
template <typename F>
void TearDownSession(const std::string& sessionId, const std::string& bindId, const char* failed, F&& teardown) {
    try {
        teardown();
        util::InfoLog("Both sessionId: " + sessionId + " and bindId: " + bindId + " have been removed from the pools.");
    } catch (...) {
        util::ErrLog(failed, sessionId, "bind#", bindId);
        util::PanicRecovery(std::current_exception(), "DeleteSession");
    }
}

}  // namespace tq::core
