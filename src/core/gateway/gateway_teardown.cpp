// Session and pool teardown, run on the readers' tasks, the handlers and the
// pending timer's task; any number may run at once.
#include "core/gateway/gateway.h"
#include "core/gateways/session_teardown.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

void Gateway::DeleteSession(const std::string& sessionId, const std::string& bindId) {
    TearDownSession(sessionId, bindId, "exception in removing session#", [&] {
        if (auto session = _session.Take(sessionId)) CloseEnds(*session);
        DeleteClientInPool(bindId);
    });
}

void Gateway::DeleteClientInPool(const std::string& bindId) {
    try {
        if (auto client = _client_pool.Take(bindId)) (*client)->Conn->Close();
        util::InfoLog("client with bindId:" + bindId + "has been removed from the pools.");
    } catch (...) {
        util::ErrLog("exception in removing bind#", bindId, "from client pool");
        util::PanicRecovery(std::current_exception(), "DeleteClientInPool");
    }
}

}  // namespace tq::core
