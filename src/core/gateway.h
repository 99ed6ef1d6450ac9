// Gateway: the relay between client agents and server agents. The maps may
// be used from any thread; the other fields are set before Hire. The
// operations run on the tasks named in gateway_*.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "conf/config.h"
#include "core/agent_intr.h"
#include "core/health_kinds.h"
#include "core/locker.h"
#include "core/session_entry.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/ws/conn.h"

namespace tq::net {
class HttpServer;
}

namespace tq::core {

inline constexpr size_t MAX_SESSIONS = 50;
inline constexpr std::chrono::seconds PENDING_CLIENT_TIMEOUT{12};
// An upgraded connection that no pipe will ever read (a refused data
// connection, an unknown kind) is given this long for its peer to read what
// was sent to it, then closed, so it holds no socket or task for ever.
inline constexpr std::chrono::seconds UNUSED_CONN_LINGER{30};
inline constexpr const char* GATEWAY_REFUSAL_BODY =
    "error occurred during the request. verify with the gateway owner for more detail.";

class Gateway : public AgentIntr, public std::enable_shared_from_this<Gateway> {
public:
    Gateway(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api) : _conf(std::move(conf)), _api(std::move(api)) {}

    std::shared_ptr<conf::Config> Config() override { return _conf; }
    // Registers "/agent" and "/health" and starts the listener task. The
    // gateway must be owned by a shared_ptr.
    void Hire() override;
    // Stops the listener and closes every connection the maps hold.
    void Fire() override;

    // "/agent": admits an agent's WebSocket connection or answers 401.
    void TQRequest(net::ResponseWriter& w, net::Request& r);
    // "/health": the gateway's maps through `_api`, behind optional basic auth.
    void HealthHandler(net::ResponseWriter& w, net::Request& r);

    // Ping handler of every super connection (acts on b7).
    void adminPingHandler(const std::string& payload);
    // Ping handler of client connections; throws to end the client's reader.
    net::ws::PingHandler clientPingHandler();
    // The two halves of one relay; each runs as its own task.
    void ClientPiping(const AgentPtr& client, const std::string& bindId);
    // Relays a session already registered and handed to the client side.
    void ServerPiping(const AgentPtr& server, const AgentPtr& client, const std::string& sessionId,
                      const std::string& bindId);
    // Teardown; safe to run more than once for the same ids.
    void DeleteSession(const std::string& sessionId, const std::string& bindId);
    void DeleteClientInPool(const std::string& bindId);
    // The super key of the least-used matching super connection, "" when none.
    std::string getTheLowestRatingServer(const std::string& serverId, const std::string& groupId);

    std::shared_ptr<conf::Config> _conf;
    Locker<GatewaySession> _session;   // session id -> both ends
    Locker<AgentPtr> _adm_conn;        // super key -> super connection
    Locker<AgentPtr> _client_pool;     // bind id -> client connection
    HealthCheckGwyType _api;

    // Set before Hire; shorter values let tests see the timers act.
    std::chrono::milliseconds pendingClientTimeout = PENDING_CLIENT_TIMEOUT;
    std::chrono::milliseconds unusedConnLinger = UNUSED_CONN_LINGER;

private:
    std::shared_ptr<conf::Config> admissionChecks(const net::Request& r);
    void serveUpgraded(const AgentPtr& agent);
    void admitAdmin(const AgentPtr& agent);
    void admitClient(const AgentPtr& agent);
    void admitServer(const AgentPtr& agent);
    void superReader(const AgentPtr& agent, const std::string& superKey);
    std::string registerSession(const AgentPtr& server, const AgentPtr& client);
    void lingerAndClose(const WSocketPtr& conn);
    void onClientMessage(const std::string& payload);
    void serveListener();
    // Sends a control message; a failed send is logged and gives false.
    static bool sendControl(const WSocketPtr& conn, const std::string& text);

    std::mutex listenerMu_;
    std::shared_ptr<net::HttpServer> listener_;
    bool fired_ = false;
};

}  // namespace tq::core
