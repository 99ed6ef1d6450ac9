// Gateway: the relay between client agents and server agents. Every task it
// starts belongs to its frame's task group, every timer to that group's
// entries; Fire ends them all. The operations may be called from any thread; the maps and
// settings are reached only through them (tests through GatewayView).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "conf/config.h"
#include "core/gateways/frame.h"
#include "core/gateways/keys.h"
#include "core/gateways/limits.h"
#include "core/gateways/session_slots.h"
#include "core/gateways/super_conns.h"
#include "core/run/agent_intr.h"
#include "core/run/health_kinds.h"
#include "core/tunnel/control_message.h"
#include "core/tunnel/keepalive.h"
#include "core/tunnel/locker.h"
#include "core/tunnel/session_entry.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/ws/conn.h"
#include "util/tasks.h"

namespace tq::core {

namespace test {
struct GatewayView;
}

inline constexpr std::chrono::seconds PENDING_CLIENT_TIMEOUT{12};

class Gateway : public AgentIntr, public std::enable_shared_from_this<Gateway> {
public:
    Gateway(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api);

    std::shared_ptr<conf::Config> Config() override { return _conf; }
    // Start and stop through the frame (GatewayFrame::Hire, Stop); the
    // listener is on the local port when it serves TLS, else on the
    // fuse-mode port. The gateway must be owned by a shared_ptr.
    void Hire() override;
    void Fire(const FireDeadline& deadline) override;

    // The frame's routes (KindRoutes); "/agent" admits client agents, server
    // agents' super connections and their data connections.
    void TQRequest(net::ResponseWriter& w, net::Request& r);
    void HealthHandler(net::ResponseWriter& w, net::Request& r);
    void MetricsHandler(net::ResponseWriter& w, net::Request& r);

    // Ping handler of every super connection (acts on b7); `limit` spaces
    // the lines about malformed messages of that connection.
    void adminPingHandler(const std::string& payload, MalformedLogLimit* limit = nullptr);
    // Ping handler of one client connection; throws to end the client's reader.
    net::ws::PingHandler clientPingHandler();
    // The two halves of one relay. Each starts its connection's reading task
    // (and keepalive, and for the client the pending timer) and returns.
    void ClientPiping(const AgentPtr& client, const std::string& bindId);
    void ServerPiping(const AgentPtr& server, const AgentPtr& client, const std::string& sessionId,
                      const std::string& bindId);
    // Teardown; safe to run more than once for the same ids.
    void DeleteSession(const std::string& sessionId, const std::string& bindId);
    void DeleteClientInPool(const std::string& bindId);
    // The least-used super connection of that server id and group, matched
    // exactly by the parts of its key; none when no connection matches.
    std::optional<SuperKey> getTheLowestRatingServer(const std::string& serverId, const std::string& groupId);

private:
    // The record's gauges, registered by Hire.
    void registerGauges();
    friend struct test::GatewayView;

    // The request settings and, for a data connection, its session's slot.
    struct Admitted {
        std::shared_ptr<conf::Config> rconf;
        SessionSlots::Reservation slot;
    };
    Admitted admissionChecks(const net::Request& r);
    void checkGroup(const std::shared_ptr<conf::Config>& rconf) const;
    void serveUpgraded(const AgentPtr& agent, SessionSlots::Reservation slot);
    void admitAdmin(const AgentPtr& agent);
    void admitClient(const AgentPtr& agent);
    void admitServer(const AgentPtr& agent, SessionSlots::Reservation slot);
    bool pairSession(const AgentPtr& server, const AgentPtr& client, const AgentPtr& super,
                     SessionSlots::Reservation& slot);
    void clientReader(const AgentPtr& client, const std::string& bindId);
    void serverReader(const AgentPtr& server, const AgentPtr& client, const std::string& sessionId,
                      const std::string& bindId);
    std::optional<std::string> registerSession(const AgentPtr& server, const AgentPtr& client,
                                               SessionSlots::Reservation& slot);
    void onClientMessage(const std::string& payload, MalformedLogLimit& limit);
    // Closes the maps and every connection they hold (the frame's sweep).
    void closeEverything();

    std::shared_ptr<conf::Config> _conf;
    Locker<GatewaySession> _session;   // session id -> both ends
    Locker<AgentPtr> _adm_conn;        // SuperKey::MapKey() -> super connection
    Locker<AgentPtr> _client_pool;     // bind id -> client connection
    HealthCheckGwyType _api;

    // Shorter values let tests see the timers act.
    std::chrono::milliseconds pendingClientTimeout_ = PENDING_CLIENT_TIMEOUT;
    std::chrono::milliseconds keepAlivePeriod_ = KEEPALIVE_PERIOD;
    bool pendingUnpairedOnly_;

    GatewayFrame frame_{"gateway", "the gateway is stopping."};
    const std::shared_ptr<util::TaskGroup> tasks_ = frame_.Tasks();  // the frame's, for the relay
};

}  // namespace tq::core
