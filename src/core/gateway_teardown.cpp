// Session and pool teardown, run on the readers' tasks, the handlers and the
// pending timer's task; any number may run at once.
#include "core/gateway.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

void Gateway::DeleteSession(const std::string& sessionId, const std::string& bindId) {
    try {
        // The connections are closed first, as the entry is the way to find them. An id without a
        // session, as when a client ends unpaired or another task was faster, skips this and still
        // clears the pool entry.
        if (auto session = _session.Get(sessionId)) {
            if (session->server) session->server->Conn->Close();
            if (session->client) session->client->Conn->Close();
        }
        _session.Delete(sessionId);
        DeleteClientInPool(bindId);
        util::InfoLog("Both sessionId: " + sessionId + " and bindId: " + bindId + " have been removed from the pools.");
    } catch (...) {
        util::ErrLog("exception in removing session#", sessionId, "bind#", bindId);
        util::PanicRecovery(std::current_exception(), "DeleteSession");
    }
}

// Called by DeleteSession and directly by the pending timer's task. An absent client is no error:
// the close is skipped and the rest runs.
void Gateway::DeleteClientInPool(const std::string& bindId) {
    try {
        if (auto client = _client_pool.Get(bindId)) (*client)->Conn->Close();
        _client_pool.Delete(bindId);
        util::InfoLog("client with bindId:" + bindId + "has been removed from the pools.");
    } catch (...) {
        util::ErrLog("exception in removing bind#", bindId, "from client pool");
        util::PanicRecovery(std::current_exception(), "DeleteClientInPool");
    }
}

}  // namespace tq::core
