// Session teardown, run on the pipe's tasks, the b7 handler, the admission
// and the local wait's timer task; any number may run at once.
#include "core/gw_client.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

void GWClient::DeleteSession(const std::string& sessionId, const std::string& bindId) {
    try {
        if (auto session = _session.Take(sessionId)) {
            if (session->server) session->server->Conn->Close();
            if (session->client) session->client->Conn->Close();
        }
        // A local connection that never got its session is closed with it.
        if (auto local = _client_pool.Take(bindId)) (*local)->Conn->Close();
        pending_.Drop(bindId);
        util::InfoLog("Both sessionId: " + sessionId + " and bindId: " + bindId + " have been removed from the pools.");
    } catch (...) {
        util::ErrLog("failed removing session#", sessionId, "bind#", bindId);
        util::PanicRecovery(std::current_exception(), "DeleteSession");
    }
}

}  // namespace tq::core
