// GWServer: a gateway that opens the resource itself (a TCP connection, or a
// file of a file transfer) and pipes it to the client's connection. Every
// task it starts belongs to its frame's task group, every timer to that
// group's entries; Fire ends them all. The operations may be called from any
// thread; the maps and settings are reached only through them (tests
// through GWServerView).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "conf/config.h"
#include "core/gateways/frame.h"
#include "core/gateways/limits.h"
#include "core/gateways/session_slots.h"
#include "core/gw_server/gw_server_tunnel.h"
#include "core/run/agent_intr.h"
#include "core/run/health_kinds.h"
#include "core/tunnel/control_message.h"
#include "core/tunnel/keepalive.h"
#include "core/tunnel/locker.h"
#include "core/tunnel/session_entry.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "util/tasks.h"

namespace tq::core {

namespace test {
struct GWServerView;
}

// Reads of the resource, and so the data messages towards the client.
inline constexpr size_t GW_SERVER_READ_SIZE = 128;

class GWServer : public AgentIntr, public std::enable_shared_from_this<GWServer> {
public:
    GWServer(std::shared_ptr<conf::Config> conf, HealthCheckGWServerType api);

    std::shared_ptr<conf::Config> Config() override { return _conf; }
    // Start and stop through the frame (GatewayFrame::Hire, Stop), on the
    // fuse-mode port; the stop also closes every resource. The record must
    // be owned by a shared_ptr.
    void Hire() override;
    void Fire(const FireDeadline& deadline) override;

    // The frame's routes (KindRoutes); "/agent" admits client agents only,
    // "/health" shows the sessions and the clients without one.
    void TQRequest(net::ResponseWriter& w, net::Request& r);
    void HealthHandler(net::ResponseWriter& w, net::Request& r);
    void MetricsHandler(net::ResponseWriter& w, net::Request& r);
    // Teardown of one tunnel: closes the resource stream and the client's
    // connection as `how` says, removes the session and the pool entry.
    // Safe to run more than once.
    void DeleteSession(const std::string& sessionId, const std::string& bindId, TunnelEnd how = TunnelEnd::Cut);

private:
    // The record's gauges, registered by Hire.
    void registerGauges();
    friend struct test::GWServerView;

    void admitClient(const AgentPtr& agent, SessionSlots::Reservation slot);
    // The ping handler of one client connection, run on its reader.
    void clientPingHandler(const TunnelPtr& t, const std::string& payload);
    void onB2(const TunnelPtr& t, ControlMessage msg);
    void onC3(const TunnelPtr& t, const ControlMessage& msg);
    void onD1(const TunnelPtr& t, const ControlMessage& msg);
    void onD2(const TunnelPtr& t, const ControlMessage& msg);
    // The resource of a b2: ResourceHost:ResourcePorts, or the client's
    // address (a7) in VLAN mode; none when it cannot be dialled.
    StreamPtr addResourceInst(const ControlMessage& msg);
    // Registers the session of the stream; throws when there is none.
    std::string SessionAssignment(const TunnelPtr& t, const ControlMessage& msg, const StreamPtr& stream);

    // The pipe: the client reader (which runs the handler) at once, the
    // resource reader once the resource is there.
    void xpipeTwoWay(const TunnelPtr& t);
    void clientReader(const TunnelPtr& t);
    // How an upload's connection ends once its client reader has: stored, or cut.
    TunnelEnd storeUpload(const TunnelPtr& t, TunnelEnd how);
    void startResourceReader(const TunnelPtr& t);
    void resourceReader(const TunnelPtr& t, const StreamPtr& resource);
    // The one end of a tunnel, whichever direction comes first.
    void endTunnel(const TunnelPtr& t, TunnelEnd how);

    // Closes the maps and every client connection (the frame's sweep).
    void closeEverything();

    std::shared_ptr<conf::Config> _conf;
    Locker<GWServerSession> _session;  // session id -> resource stream and client connection
    Locker<AgentPtr> _client_pool;     // bind id -> client connection
    HealthCheckGWServerType _api;
    Locker<TunnelPtr> tunnels_;  // bind id -> every admitted client connection until its end

    std::chrono::milliseconds keepAlivePeriod_ = KEEPALIVE_PERIOD;

    GatewayFrame frame_{"gw:server", "the gw:server is stopping."};
    const std::shared_ptr<util::TaskGroup> tasks_ = frame_.Tasks();  // the frame's, for the relay
};

}  // namespace tq::core
