// Gateway: the relay between client agents and server agents. Every task it
// starts belongs to its task group, every timer to that group's entries; Fire
// ends them all. The operations may be called from any thread; the maps and
// settings are reached only through them (tests through GatewayView).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "conf/config.h"
#include "core/admission_steps.h"
#include "core/agent_intr.h"
#include "core/control_message.h"
#include "core/health_kinds.h"
#include "core/keys.h"
#include "core/locker.h"
#include "core/session_entry.h"
#include "core/session_slots.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/serve_mux.h"
#include "net/ws/conn.h"
#include "util/tasks.h"

namespace tq::net {
class HttpServer;
}

namespace tq::core {

namespace test {
struct GatewayView;
}

inline constexpr std::chrono::seconds PENDING_CLIENT_TIMEOUT{12};
// An upgraded connection that no pipe will ever read (a refused data
// connection, an unknown kind) is given this long for its peer to read what
// was sent to it, then closed, so it holds no socket or task for ever.
inline constexpr std::chrono::seconds UNUSED_CONN_LINGER{30};
// How long Fire waits for the handlers in progress and for the tasks.
inline constexpr std::chrono::seconds FIRE_BOUND{5};

// The key of the server agent instance whose settings these are.
inline SuperKey SuperKeyOf(const conf::Config& c) { return {c.Id, c.ReferenceID, c.GroupID}; }

class Gateway : public AgentIntr, public std::enable_shared_from_this<Gateway> {
public:
    Gateway(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api);

    std::shared_ptr<conf::Config> Config() override { return _conf; }
    // Registers "/agent" and "/health" on the gateway's route table and binds
    // its listener; a listener that cannot start ends the process with
    // status 1. The gateway must be owned by a shared_ptr.
    void Hire() override;
    // Stops the listener, closes every connection, and waits (within
    // FIRE_BOUND) for the handlers in progress and every task of the gateway.
    void Fire() override;

    // "/agent": admits an agent's WebSocket connection or answers 401.
    void TQRequest(net::ResponseWriter& w, net::Request& r);
    // "/health": the gateway's maps through `_api`, behind optional basic auth.
    void HealthHandler(net::ResponseWriter& w, net::Request& r);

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
    friend struct test::GatewayView;

    // The request settings and, for a data connection, its session's slot.
    struct Admitted {
        std::shared_ptr<conf::Config> rconf;
        std::optional<SessionSlots::Slot> slot;
    };
    Admitted admissionChecks(const net::Request& r);
    void checkGroup(const std::shared_ptr<conf::Config>& rconf) const;
    void serveUpgraded(const AgentPtr& agent, std::optional<SessionSlots::Slot> slot);
    void admitAdmin(const AgentPtr& agent);
    void admitClient(const AgentPtr& agent);
    void admitServer(const AgentPtr& agent, std::optional<SessionSlots::Slot> slot);
    bool pairSession(const AgentPtr& server, const AgentPtr& client, const AgentPtr& super);
    void superReader(const AgentPtr& agent, const SuperKey& key);
    void clientReader(const AgentPtr& client, const std::string& bindId);
    void serverReader(const AgentPtr& server, const AgentPtr& client, const std::string& sessionId,
                      const std::string& bindId);
    std::string registerSession(const AgentPtr& server, const AgentPtr& client);
    void lingerAndClose(const WSocketPtr& conn);
    void onClientMessage(const std::string& payload, MalformedLogLimit& limit);
    // Serves a route while counting it in progress; refused once fired.
    net::Handler guarded(void (Gateway::*handler)(net::ResponseWriter&, net::Request&));
    bool fired() const;
    void waitHandlers(std::chrono::milliseconds bound);
    void closeEverything();
    // Sends a control message; a failed send is logged and gives false.
    static bool sendControl(const WSocketPtr& conn, const std::string& text);
    // False, with one log line, for a message too long for a ping frame;
    // the caller ends the client of `bindId`.
    static bool controlFits(const char* code, const std::string& text, const std::string& bindId);

    std::shared_ptr<conf::Config> _conf;
    Locker<GatewaySession> _session;   // session id -> both ends
    Locker<AgentPtr> _adm_conn;        // SuperKey::MapKey() -> super connection
    Locker<AgentPtr> _client_pool;     // bind id -> client connection
    HealthCheckGwyType _api;
    SessionSlots slots_;

    // Shorter values let tests see the timers act.
    std::chrono::milliseconds pendingClientTimeout_ = PENDING_CLIENT_TIMEOUT;
    std::chrono::milliseconds unusedConnLinger_ = UNUSED_CONN_LINGER;
    std::chrono::milliseconds keepAlivePeriod_;
    bool pendingUnpairedOnly_;

    const std::shared_ptr<util::TaskGroup> tasks_;
    net::ServeMux routes_;

    mutable std::mutex mu_;  // guards what follows
    std::condition_variable handlersDone_;
    int handlersInProgress_ = 0;
    bool fired_ = false;
    std::shared_ptr<net::HttpServer> listener_;
    std::set<WSocketPtr> lingering_;
};

}  // namespace tq::core
