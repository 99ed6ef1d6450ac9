// Client: the agent beside the consumer; each accepted application
// connection becomes one tunnel. The settings are set before Hire and then
// read by any thread; the listeners and the open tunnels are kept under one
// lock. The operations run on the tasks named in client_agent*.cpp, all of
// them tasks of the record's own group.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "conf/config.h"
#include "core/client_agent/client_agent_tunnel.h"
#include "core/run/agent_intr.h"
#include "core/run/health_kinds.h"
#include "core/tunnel/control_message.h"
#include "core/tunnel/receiving_file.h"
#include "core/tunnel/stream_intr.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/http_server.h"
#include "net/listener.h"
#include "net/ws/conn.h"
#include "util/tasks.h"

namespace tq::core {

class Client : public AgentIntr, public std::enable_shared_from_this<Client> {
public:
    Client(std::shared_ptr<conf::Config> conf, HealthCheckType api)
        : _conf(std::move(conf)), _api(std::move(api)), tasks_(util::TaskGroup::Make("client")) {}

    std::shared_ptr<conf::Config> Config() override { return _conf; }
    // Starts the health listener, binds every local port and starts one
    // listener task per port. Any failure is logged and thrown as
    // StartFailure (a port that cannot be bound names its flag), so the
    // start is never taken for one that served. The record must be owned by
    // a shared_ptr.
    void Hire() override;
    // Stops the health listener, closes the local listeners and cuts every
    // open tunnel, then waits (bounded) for the record's tasks to end.
    void Fire(const FireDeadline& deadline) override;
    // 1 once a file transfer asked for has failed (refused setting, failed
    // open, dial, negotiation or data), so that a script can tell.
    int ExitStatus() override { return transferFailed_.load() ? 1 : 0; }

    // "/health": usage, version and id through `_api`, behind optional basic auth.
    void HealthHandler(net::ResponseWriter& w, net::Request& r);
    // "/metrics": the record's figures, behind the same access control as "/health".
    void MetricsHandler(net::ResponseWriter& w, net::Request& r);
    // Dials the gateway for one tunnel with `settings` (this dial's own copy).
    ClientTunnel xaddClientInst(const conf::Config& settings, const std::string& opType);
    // The ping handler of one tunnel's connection.
    net::ws::PingHandler clientPingHandler(std::weak_ptr<WSocket> conn, const TunnelQueues& queues,
                                           const std::string& opType);
    // The codes the handler acts on for one tunnel.
    CodeTable clientCodes(std::weak_ptr<WSocket> conn, const TunnelQueues& queues, const std::string& opType);
    // Pipes one tunnel and the application's connection held by `ends` until
    // either direction ends, then closes both as that end tells.
    void xpipeTwoWay(const ClientTunnel& tunnel, const std::shared_ptr<TunnelEnds>& ends, const std::string& opType);

    // Tunnels accepted and not yet ended, for checks.
    size_t OpenTunnels();

private:
    // The record's gauges, registered by Hire.
    void registerGauges();
    void listenOn(const std::shared_ptr<net::Listener>& listener);
    void serveConnection(const net::ConnPtr& accepted);
    void tunnelToLocal(const WSocketPtr& conn, const StreamPtr& local, const TunnelQueues& queues,
                       const std::shared_ptr<TunnelEnds>& ends);
    // True when the application ended its stream.
    bool localToTunnel(const WSocketPtr& conn, const StreamPtr& local, const std::string& bindId,
                       const std::string& sessionId);
    // The upload, then the download, each to its end (client_agent_files.cpp).
    void runFileTransfers();
    // `local`: the path on this host; the remote name is the handler's.
    bool upload(const std::string& local);
    bool download(const std::string& local);
    // The transfer's tunnel with `file` as its local end, registered so that
    // Fire cuts it; nothing when the role is stopping or the dial failed
    // (logged).
    std::optional<std::pair<ClientTunnel, std::shared_ptr<TunnelEnds>>> openTransfer(
        const std::shared_ptr<FileStream>& file, const std::string& opType);
    // The pipes of one transfer; true when the file went through whole (an
    // upload: and the gateway confirmed that it stored it).
    bool uploadPipe(const ClientTunnel& tunnel, const std::shared_ptr<TunnelEnds>& ends, const std::string& local,
                    int64_t fileSize);
    bool downloadPipe(const ClientTunnel& tunnel, const std::shared_ptr<TunnelEnds>& ends, const std::string& path,
                      const ReceivingFile& target);
    // Registers a tunnel; false once the record is fired.
    bool admit(const std::shared_ptr<TunnelEnds>& ends);
    void endTunnel(const std::shared_ptr<TunnelEnds>& ends, bool normal);

    const std::shared_ptr<conf::Config> _conf;
    const HealthCheckType _api;
    const std::shared_ptr<util::TaskGroup> tasks_;

    std::mutex mu_;  // the three below
    std::vector<std::shared_ptr<net::Listener>> listeners_;
    std::set<std::shared_ptr<TunnelEnds>> open_;
    bool fired_ = false;
    std::shared_ptr<net::HttpServer> health_;  // when HealthPort is set; Hire, then Fire
    std::atomic<bool> transferFailed_{false};
};

}  // namespace tq::core
