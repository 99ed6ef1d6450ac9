// GWClient: a gateway that accepts the application connections itself and
// asks the server agents connected to it for a data connection for each.
// Every task it starts belongs to its task group, every timer to that
// group's entries; Fire ends them all. The operations may be called from
// any thread; the maps and settings are reached only through them (tests
// through GWClientView).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conf/config.h"
#include "core/agent_intr.h"
#include "core/fuse_agent.h"
#include "core/control_message.h"
#include "core/gateway_limits.h"
#include "core/gw_client_pending.h"
#include "core/handler_gate.h"
#include "core/health_kinds.h"
#include "core/keys.h"
#include "core/linger_set.h"
#include "core/locker.h"
#include "core/session_entry.h"
#include "core/session_slots.h"
#include "core/super_conns.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/listener.h"
#include "net/serve_mux.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::net {
class HttpServer;
}

namespace tq::core {

namespace test {
struct GWClientView;
}

inline constexpr size_t LOCAL_READ_SIZE = 256;

class GWClient : public AgentIntr, public std::enable_shared_from_this<GWClient> {
public:
    GWClient(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api);

    std::shared_ptr<conf::Config> Config() override { return _conf; }
    // Checks the role's own group, binds the fuse-mode listener and one
    // local listener per port; a port that cannot be bound ends the process
    // with status 1. The record must be owned by a shared_ptr.
    void Hire() override;
    // Stops the listeners, closes every connection, and waits (within
    // FIRE_BOUND) for the handlers in progress and every task.
    void Fire() override;

    // "/agent": admits a server agent's super or data connection, or 401.
    void TQRequest(net::ResponseWriter& w, net::Request& r);
    // "/health": the maps through `_api`, behind optional basic auth.
    void HealthHandler(net::ResponseWriter& w, net::Request& r);
    // "/metrics": the record's figures, behind the same access control as "/health".
    void MetricsHandler(net::ResponseWriter& w, net::Request& r);
    // Ping handler of every super connection (acts on b7).
    void adminPingHandler(const std::string& payload, MalformedLogLimit* limit = nullptr);
    // Asks the least-used super connection of the target for a data
    // connection for one accepted local connection.
    void ServerReq(const FuseAgentPtr& local);
    std::optional<SuperKey> getTheLowestRatingServer(const std::string& serverId, const std::string& groupId);
    // The pipe of one session: starts the server-to-local direction and
    // runs the local-to-server one; returns when both have ended.
    void xpipeTwoWay(const AgentPtr& server, const StreamPtr& local, const std::string& sessionId,
                     const std::string& bindId);
    // Teardown; safe to run more than once for the same ids.
    void DeleteSession(const std::string& sessionId, const std::string& bindId);

private:
    // The record's gauges, registered by Hire.
    void registerGauges();
    friend struct test::GWClientView;

    bool checkOwnGroup();
    std::shared_ptr<net::HttpServer> bindFuseListener();
    void bindLocalListeners();
    void acceptLocal(const std::shared_ptr<net::Listener>& listener);
    void serveLocal(const net::ConnPtr& accepted);
    std::shared_ptr<conf::Config> admissionChecks(const net::Request& r, SessionSlots::Reservation& slot);
    void serveUpgraded(const AgentPtr& agent, SessionSlots::Reservation& slot);
    void admitAdmin(const AgentPtr& agent);
    void admitServer(const AgentPtr& agent, SessionSlots::Reservation& slot);
    bool pairSession(const AgentPtr& server, const AgentPtr& super, SessionSlots::Reservation& slot);
    void endPending(const std::string& bindId, const char* why);
    void onB7(const ControlMessage& m);
    void closeEverything();

    std::shared_ptr<conf::Config> _conf;
    Locker<GWClientSession> _session;  // session id -> data connection and local connection
    Locker<AgentPtr> _adm_conn;        // SuperKey::MapKey() -> super connection
    Locker<FuseAgentPtr> _client_pool; // bind id -> local application connection
    HealthCheckGwyType _api;

    PendingLocals pending_;  // bind id -> its wait for the pipe
    SessionSlots slots_;

    // Shorter values let tests see the timers act.
    std::chrono::milliseconds unusedConnLinger_ = UNUSED_CONN_LINGER;
    std::chrono::milliseconds keepAlivePeriod_;

    const std::shared_ptr<util::TaskGroup> tasks_;
    const std::shared_ptr<HandlerGate> gate_ = std::make_shared<HandlerGate>();
    const LingerSet linger_;
    net::ServeMux routes_;

    std::mutex mu_;  // guards the listeners
    std::shared_ptr<net::HttpServer> listener_;
    std::vector<std::shared_ptr<net::Listener>> locals_;
};

}  // namespace tq::core
