// Session teardown, run on the task that ends the tunnel (either reader, a
// linger timer) or on Fire's; any number may run at once.
#include "core/gateways/session_teardown.h"
#include "core/gw_server/gw_server.h"
#include "util/log.h"

namespace tq::core {

void GWServer::DeleteSession(const std::string& sessionId, const std::string& bindId, TunnelEnd how) {
    TearDownSession(sessionId, bindId, "failed removing session#", [&] {
        util::DbgLog("deleting session#", sessionId, "bind#", bindId);
        // Taken out in one step: only one teardown closes the resource.
        auto session = _session.Take(sessionId);
        _client_pool.Delete(bindId);
        if (!session) return;
        if (session->server && session->server->Conn) {
            if (how == TunnelEnd::Cut) session->server->Conn->Reset();
            else session->server->Conn->Close();
        }
        if (session->client && session->client->Conn) {
            if (how == TunnelEnd::ResourceDone || how == TunnelEnd::Stored) session->client->Conn->EndNormally();
            else session->client->Conn->Close();
        }
    });
}

}  // namespace tq::core
