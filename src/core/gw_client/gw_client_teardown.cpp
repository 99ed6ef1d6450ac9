// Session teardown, run on the pipe's tasks, the b7 handler, the admission
// and the local wait's timer task; any number may run at once.
#include "core/gateways/session_teardown.h"
#include "core/gw_client/gw_client.h"

namespace tq::core {

void GWClient::DeleteSession(const std::string& sessionId, const std::string& bindId) {
    TearDownSession(sessionId, bindId, "failed removing session#", [&] {
        if (auto session = _session.Take(sessionId)) CloseEnds(*session);
        // A local connection that never got its session is closed with it.
        if (auto local = _client_pool.Take(bindId)) (*local)->Conn->Close();
        pending_.Drop(bindId);
    });
}

}  // namespace tq::core
