// Client: the agent beside the consumer; each accepted application
// connection becomes one tunnel. Fields are set before Hire and then read
// by any thread. The operations run on the tasks named in client_agent*.cpp.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conf/config.h"
#include "core/agent_intr.h"
#include "core/client_agent_tunnel.h"
#include "core/control_message.h"
#include "core/health_kinds.h"
#include "core/stream_intr.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/http_server.h"
#include "net/listener.h"
#include "net/ws/conn.h"

namespace tq::core {

class Client : public AgentIntr, public std::enable_shared_from_this<Client> {
public:
    Client(std::shared_ptr<conf::Config> conf, HealthCheckType api) : _conf(std::move(conf)), _api(std::move(api)) {}

    std::shared_ptr<conf::Config> Config() override { return _conf; }
    // Starts the health listener and one listener task per local port. A
    // failure is logged; the process goes on. The record must be owned by a
    // shared_ptr.
    void Hire() override;
    // Closes the local listeners; tunnels already open go on.
    void Fire() override;

    // "/health": usage, version and id through `_api`, behind optional basic auth.
    void HealthHandler(net::ResponseWriter& w, net::Request& r);
    // Dials the gateway for one tunnel with `settings` (this dial's own copy).
    ClientTunnel xaddClientInst(const conf::Config& settings, const std::string& opType);
    // The ping handler of one tunnel's connection.
    net::ws::PingHandler clientPingHandler(std::weak_ptr<WSocket> conn, const TunnelQueues& queues,
                                           const std::string& opType);
    // The codes the handler acts on for one tunnel.
    CodeTable clientCodes(std::weak_ptr<WSocket> conn, const TunnelQueues& queues, const std::string& opType);
    // Pipes one tunnel and the local stream until the application's side
    // ends or the tunnel can carry nothing more; closes both.
    void xpipeTwoWay(const ClientTunnel& tunnel, const StreamPtr& local, const std::string& opType);

    std::shared_ptr<conf::Config> _conf;
    HealthCheckType _api;

private:
    void listenOn(const std::string& port);
    void serveConnection(const net::ConnPtr& accepted);
    void tunnelToLocal(const WSocketPtr& conn, const StreamPtr& local, const TunnelQueues& queues);
    void localToTunnel(const WSocketPtr& conn, const StreamPtr& local, const std::string& bindId,
                       const std::string& sessionId);

    std::shared_ptr<net::HttpServer> health_;  // when HealthPort is set
    std::mutex listenersMu_;
    std::vector<std::shared_ptr<net::Listener>> listeners_;
    bool fired_ = false;
};

}  // namespace tq::core
