// Server: the agent beside the resource, holding a super connection to every
// gateway instance. Every task it starts is a task of its own group, every
// timer an entry of that group; Fire ends them all. The maps may be used
// from any thread; the settings are set before Hire. The operations run on
// the tasks named in server_agent*.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "conf/config.h"
#include "core/run/agent_intr.h"
#include "core/tunnel/control_message.h"
#include "core/run/health_kinds.h"
#include "core/tunnel/locker.h"
#include "core/server_agent/server_agent_pool_signal.h"
#include "core/server_agent/server_agent_redial.h"
#include "core/tunnel/session_entry.h"
#include "schema/gateway_report.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/http_server.h"
#include "net/ws/conn.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::core {

namespace test {
struct ServerAgentProbe;
}

inline constexpr std::chrono::seconds GATEWAY_LIST_PERIOD{10};
// A data connection reaches the pool within the dial's 45 s handshake
// bound or never; a b5 waits for it this long, and a connection that no
// b5 took is closed once it has been in the pool this long.
inline constexpr std::chrono::seconds POOL_WAIT_BOUND{60};
inline constexpr int SUPER_DIAL_ATTEMPTS = 3;

class Server : public AgentIntr, public std::enable_shared_from_this<Server> {
public:
    Server(std::shared_ptr<conf::Config> conf, HealthCheckSrvType api);

    std::shared_ptr<conf::Config> Config() override { return _conf; }
    // Starts the health listener and the gateway-list rounds; a failure ends
    // the process with status 1. The record must be owned by a shared_ptr.
    void Hire() override;
    // Stops the health listener, closes every super connection, pooled data
    // connection and session, and waits (by the deadline) for the role's
    // tasks to end. Nothing is dialled afterwards.
    void Fire(const FireDeadline& deadline) override;

    // "/health": pool and super connections through `_api`, behind optional basic auth.
    void HealthHandler(net::ResponseWriter& w, net::Request& r);
    // "/metrics": the record's figures, behind the same access control as "/health".
    void MetricsHandler(net::ResponseWriter& w, net::Request& r);
    // Dials the listed instances of this agent's gateway host that hold no
    // super connection (new ones at once, others after their back-off) and
    // forgets the instances no longer listed.
    void applyGatewayList(const schema::GatewayMap& listed);
    // Dials the data connection that a b4 asks for and files it in the pool.
    void addServerInst(const ControlMessage& msg, const std::string& opType);
    // Waits on the calling task until the pool holds the data connection of
    // `bindId` for `clientId`, woken by every filing; nothing when
    // `stillWanted` turns false (checked at each wake) or the pool-wait
    // bound passes first. The entry stays in the pool.
    std::optional<ServerPoolEntry> xfetchPendingCSocketInPool(
        const std::string& clientId, const std::string& bindId, const std::function<bool()>& stillWanted);

    // Whether a super-connection attempt runs for each instance, and when
    // the next may start.
    const SuperRedial& Redial() const { return redial_; }

private:
    // The record's gauges, registered by Hire.
    void registerGauges();
    friend struct test::ServerAgentProbe;  // the unit tests' view of the maps and bounds

    void gatewayListRound();
    // One round: the exchange with the service, then applyGatewayList.
    void exchangeGatewayList();
    void considerInstance(const std::string& key, const schema::GatewayInfo& info);
    // Makes and holds the super connection to one gateway instance.
    void admChannelReq(const std::string& gwKey, const schema::GatewayInfo& info);
    void countFailedDial(const std::string& key);
    // Reads the super connection to `key` until a control message, hands the
    // reading on to a new task and handles the message; or, when reading
    // ends, superEnded.
    void holdSuper(const std::string& key, WSocketPtr super);
    void superEnded(const std::string& key, const WSocketPtr& super, const std::string& endText);
    void onSuperMessage(const ControlMessage& msg, const std::function<bool()>& superAlive);
    void filePoolEntry(ServerPoolEntry entry);
    void startPoolSweeper();
    void sweepPool();
    // The b5 session set-up, then the session's relay on the calling task;
    // the message map gains a2..a7 from its a6.
    void sessionSetup(ControlMessage msg, const std::function<bool()>& superAlive);
    // Dials the resource; null when it cannot be reached.
    StreamPtr addResourceInst(const ControlMessage& msg);
    // Relays the session until it ends: resourceToTunnel on a new task,
    // tunnelToResource on the calling one.
    void xpipeTwoWay(const WSocketPtr& data, const StreamPtr& resource, const std::string& sessionId,
                     const std::string& bindId);
    // Closes both ends of the session and forgets it; safe to repeat.
    void DeleteSession(const std::string& sessionId);

    Locker<ServerSession> _session;        // session id -> resource and data connection
    std::shared_ptr<conf::Config> _conf;
    Locker<ServerPoolEntry> _poolLocker;   // bind id -> data connection awaiting its b5
    sLocker _super_list;                   // gateway key -> super connection, and when it was made
    gLocker _gateway_list;                 // gateway key -> known gateway instance
    eLocker _err_list;                     // gateway key -> failed super-connection dials
    HealthCheckSrvType _api;

    // A shorter bound lets tests see the pool sweeps and waits act.
    std::chrono::milliseconds poolWaitBound_ = POOL_WAIT_BOUND;

    const std::shared_ptr<util::TaskGroup> tasks_;
    SuperRedial redial_;
    PoolSignal poolChanged_;  // wakes the b5s waiting for their data connections
    std::shared_ptr<net::HttpServer> health_;  // when HealthPort is set
    util::Timer rounds_;    // the gateway-list rounds; the pool sweeps are an entry of the group too
    std::mutex roundMu_;    // one round at a time
    std::once_flag sweeperStarted_;
    std::atomic<bool> fired_{false};
};

}  // namespace tq::core
