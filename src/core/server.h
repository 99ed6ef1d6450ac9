// Server: the agent beside the resource, holding a super connection to every
// gateway instance. The maps may be used from any thread; the other fields
// are set before Hire. The operations run on the tasks named in
// server_agent*.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "conf/config.h"
#include "core/agent_intr.h"
#include "core/control_message.h"
#include "core/health_kinds.h"
#include "core/locker.h"
#include "core/server_agent_redial.h"
#include "core/session_entry.h"
#include "schema/gateway_report.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/http_server.h"
#include "net/ws/conn.h"
#include "util/chan.h"
#include "util/ticker.h"

namespace tq::core {

inline constexpr std::chrono::seconds GATEWAY_LIST_PERIOD{10};
inline constexpr std::chrono::milliseconds POOL_POLL_PERIOD{100};
// A data connection reaches the pool within the dial's 45 s handshake
// bound or never; a b5 waits for it this long, and a connection that no
// b5 took is closed once it has been in the pool this long.
inline constexpr std::chrono::seconds POOL_WAIT_BOUND{60};
inline constexpr int SUPER_DIAL_ATTEMPTS = 3;

class Server : public AgentIntr, public std::enable_shared_from_this<Server> {
public:
    Server(std::shared_ptr<conf::Config> conf, HealthCheckSrvType api) : _conf(std::move(conf)), _api(std::move(api)) {}

    std::shared_ptr<conf::Config> Config() override { return _conf; }
    // Starts the health listener and the gateway-list task; a failure ends
    // the process with status 1. The record must be owned by a shared_ptr.
    void Hire() override;
    // Closes every super connection; no instance is dialled afterwards.
    void Fire() override;

    // "/health": pool and super connections through `_api`, behind optional basic auth.
    void HealthHandler(net::ResponseWriter& w, net::Request& r);
    // One round of the gateway-list task: the exchange with the service,
    // then applyGatewayList with the instances it lists.
    void exchangeGatewayList();
    // Dials the listed instances of this agent's gateway host that hold no
    // super connection (new ones at once, others after their back-off) and
    // forgets the instances no longer listed.
    void applyGatewayList(const schema::GatewayMap& listed);
    // Makes and holds the super connection to one gateway instance.
    void admChannelReq(const std::string& gwKey, const schema::GatewayInfo& info);
    // The ping handler of the super connection to `gwKey`.
    net::ws::PingHandler adminPingHandler(const std::string& gwKey, std::weak_ptr<WSocket> super);
    // Dials the data connection that a b4 asks for and files it in the pool.
    void addServerInst(const ControlMessage& msg, const std::string& opType);
    // The b5 session set-up; the message map gains a2..a7 from its a6.
    void sessionSetup(ControlMessage msg, const std::function<bool()>& superAlive);
    // Waits in a task until the pool holds the data connection of `bindId`
    // for `clientId`; both queues are closed empty when `stillWanted` turns
    // false or POOL_WAIT_BOUND passes first.
    std::pair<std::shared_ptr<util::Chan<WSocketPtr>>, std::shared_ptr<util::Chan<std::string>>>
    xfetchPendingCSocketInPool(const std::string& clientId, const std::string& bindId,
                               std::function<bool()> stillWanted = [] { return true; });
    // Dials the resource in a task; the queue receives the connection or null.
    std::shared_ptr<util::Chan<StreamPtr>> addResourceInst(const ControlMessage& msg);
    // The session's two pipe directions; returns when both have ended.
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

    // Whether a super-connection attempt runs for each instance, and when
    // the next may start.
    const SuperRedial& Redial() const { return redial_; }

    // Set before Hire; shorter values let tests see the timers act.
    std::chrono::milliseconds gatewayListPeriod = GATEWAY_LIST_PERIOD;
    std::chrono::milliseconds poolWaitBound = POOL_WAIT_BOUND;

private:
    void gatewayListTask();
    void considerInstance(const std::string& key, const schema::GatewayInfo& info);
    void startSuper(const std::string& key, const schema::GatewayInfo& info);
    void countFailedDial(const std::string& key);
    void holdSuper(const std::string& key, const WSocketPtr& super);
    void onSuperMessage(const ControlMessage& msg, const std::function<bool()>& superAlive);
    void startPoolSweeper();
    void sweepPool();

    SuperRedial redial_;
    std::shared_ptr<net::HttpServer> health_;  // when HealthPort is set
    std::shared_ptr<util::Ticker> rounds_;  // paces the gateway-list task; stopped by Fire
    std::atomic<bool> fired_{false};
    std::once_flag sweeperStarted_;
};

}  // namespace tq::core
