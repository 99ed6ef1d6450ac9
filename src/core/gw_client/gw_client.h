// GWClient: a gateway that accepts the application connections itself and
// asks the server agents connected to it for a data connection for each.
// Every task it starts belongs to its frame's task group, every timer to
// that group's entries; Fire ends them all. The operations may be called from
// any thread; the maps and settings are reached only through them (tests
// through GWClientView).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "conf/config.h"
#include "core/run/agent_intr.h"
#include "core/tunnel/fuse_agent.h"
#include "core/tunnel/control_message.h"
#include "core/gateways/frame.h"
#include "core/gateways/limits.h"
#include "core/gw_client/gw_client_pending.h"
#include "core/run/health_kinds.h"
#include "core/tunnel/keepalive.h"
#include "core/gateways/keys.h"
#include "core/tunnel/locker.h"
#include "core/tunnel/session_entry.h"
#include "core/gateways/session_slots.h"
#include "core/gateways/super_conns.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/listener.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::core {

namespace test {
struct GWClientView;
}

inline constexpr size_t LOCAL_READ_SIZE = 256;

class GWClient : public AgentIntr, public std::enable_shared_from_this<GWClient> {
public:
    GWClient(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api);

    std::shared_ptr<conf::Config> Config() override { return _conf; }
    // Start and stop through the frame (GatewayFrame::Hire, Stop): the
    // role's own group is checked first, and one local listener per port
    // is bound after the fuse-mode one. The record must be owned by a
    // shared_ptr.
    void Hire() override;
    void Fire(const FireDeadline& deadline) override;

    // The frame's routes (KindRoutes); "/agent" admits server agents' super
    // and data connections only.
    void TQRequest(net::ResponseWriter& w, net::Request& r);
    void HealthHandler(net::ResponseWriter& w, net::Request& r);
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
    // Closes the maps and every connection they hold (the frame's sweep).
    void closeEverything();

    std::shared_ptr<conf::Config> _conf;
    Locker<GWClientSession> _session;  // session id -> data connection and local connection
    Locker<AgentPtr> _adm_conn;        // SuperKey::MapKey() -> super connection
    Locker<FuseAgentPtr> _client_pool; // bind id -> local application connection
    HealthCheckGwyType _api;

    PendingLocals pending_;  // bind id -> its wait for the pipe

    // Shorter values let tests see the timers act.
    std::chrono::milliseconds keepAlivePeriod_ = KEEPALIVE_PERIOD;

    GatewayFrame frame_{"gw:client", "the gateway is stopping."};
    const std::shared_ptr<util::TaskGroup> tasks_ = frame_.Tasks();  // the frame's, for the relay
};

}  // namespace tq::core
