// Session teardown, run on the task that ends the tunnel (either reader, a
// linger timer) or on Fire's; any number may run at once.
#include "core/gw_server.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

void GWServer::DeleteSession(const std::string& sessionId, const std::string& bindId, TunnelEnd how) {
    try {
        util::DbgLog("deleting session#", sessionId, "bind#", bindId);
        // Taken out in one step: only one teardown closes the resource.
        auto session = _session.Take(sessionId);
        _client_pool.Delete(bindId);
        if (session) {
            if (session->server && session->server->Conn) {
                if (how == TunnelEnd::Cut) session->server->Conn->Reset();
                else session->server->Conn->Close();
            }
            if (session->client && session->client->Conn) {
                if (how == TunnelEnd::ResourceDone || how == TunnelEnd::Stored) session->client->Conn->EndNormally();
                else session->client->Conn->Close();
            }
        }
        util::InfoLog("Both sessionId: " + sessionId + " and bindId: " + bindId + " have been removed from the pools.");
    } catch (...) {
        util::ErrLog("failed removing session#", sessionId, "bind#", bindId);
        util::PanicRecovery(std::current_exception(), "DeleteSession");
    }
}

}  // namespace tq::core
