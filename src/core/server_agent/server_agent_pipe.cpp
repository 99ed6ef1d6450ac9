// The relay directions of a session: resourceToTunnel on a task of the
// role's group, tunnelToResource on the set-up's own task. Each ends its far
// end as its own end tells, then deletes the session. Both count into the
// shared usage counter and meet at the session map.
#include "core/server_agent/server_agent.h"
#include "core/server_agent/server_agent_relay.h"
#include "core/tunnel/metered_sink.h"
#include "core/tunnel/relay.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

namespace {

constexpr size_t kResourceRead = 256;
// The read size in use: the one above unless a deployment raised it.
size_t resourceReadSize() { return util::TunnelReadSize(kResourceRead); }

}  // namespace

void Server::xpipeTwoWay(const WSocketPtr& data, const StreamPtr& resource, const std::string& sessionId,
                         const std::string& bindId) {
    data->SetCloseHandler([sessionId, bindId](int, const std::string&) {
        util::ErrLog("client sent close signal. (session#", sessionId, " bind#", bindId, ")");
    });
    auto self = shared_from_this();
    auto usage = _conf->Report;  // keeps the counter alive with the tasks
    RelayPolicy policy;
    policy.sessionKey = data.get();
    policy.ids = {sessionId, bindId};
    RelayPolicy fromResource = policy;
    fromResource.direction = &kServerResourceToTunnel;
    fromResource.readSize = resourceReadSize();
    fromResource.countReadSize = true;  // the read size, as the usage rule counts it
    tasks_->Start("resourceToTunnel", [self, data, resource, usage, policy = fromResource, sessionId] {
        StreamSource from(*resource, policy.readSize);
        MessageSink toTunnel(*data);
        MeteredSink to(toTunnel, *self->_conf, "resource_to_tunnel");
        PassOnEnd(kServerResourceToTunnel, Relay(from, to, usage->LastUsage, policy), *resource, *data);
        self->DeleteSession(sessionId);
    });
    // This task reads on: the tunnel's first bytes wait for no task to start.
    policy.direction = &kServerTunnelToResource;
    try {
        MessageSource from(*data);
        StreamSink toResource(*resource);
        MeteredSink to(toResource, *_conf, "tunnel_to_resource");
        PassOnEnd(kServerTunnelToResource, Relay(from, to, usage->LastUsage, policy), *data, *resource);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "tunnelToResource");
    }
    DeleteSession(sessionId);
}

void Server::DeleteSession(const std::string& sessionId) {
    try {
        if (auto session = _session.Get(sessionId)) {
            if (session->server) session->server->Close();
            if (session->client) session->client->Close();
        }
        _session.Delete(sessionId);
        util::InfoLog("session#:", sessionId, "has been deleted.");
    } catch (...) {
        util::ErrLog("exception in removing session#", sessionId);
        util::PanicRecovery(std::current_exception(), "DeleteSession");
    }
}

}  // namespace tq::core
