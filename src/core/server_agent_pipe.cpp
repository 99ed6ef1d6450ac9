// Tasks per session (of the role's group): tunnelToResource and
// resourceToTunnel, one relay direction each. Each ends its far end as its
// own end tells, then deletes the session. Both count into the shared usage
// counter and meet at the session map.
#include <memory>

#include "core/metered_sink.h"
#include "core/relay.h"
#include "core/server.h"
#include "net/conn.h"
#include "net/ws/error.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

namespace {

constexpr size_t kResourceRead = 256;
// The read size in use: the one above unless a deployment raised it.
size_t resourceReadSize() { return util::TunnelReadSize(kResourceRead); }

// The connection was closed here: the session's teardown is under way and
// decides how the other end goes.
bool closedHere(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const net::NetError& e) {
        return e.closed();
    } catch (...) {
        return false;
    }
}

// A tunnel ended by a close frame ends the resource normally; one that
// broke off (end of stream without a close frame, a failure) resets it.
RelayPolicy tunnelToResource(StreamIntr& resource, const std::string& sid, const std::string& bid) {
    RelayPolicy p;
    p.report = [&resource, sid, bid](const RelayEnd& end) {
        if (end.kind == RelayEnd::Kind::WriteFailed) {
            util::ErrLog("exception occurred in tcp server writing. err:", end.error, " (session#", sid, " bind#", bid,
                         ")");
            return;
        }
        if (net::IsEndOfStream(end.error))
            util::InfoLog("EOF occurred in wsocket client reading. (session#", sid, " bind#", bid, ")");
        else
            util::ErrLog("exception occurred in wsocket client reading. err:", end.error, " (session#", sid, " bind#",
                         bid, ")");
        if (EndedByCloseFrame(end)) resource.Close();
        else if (!closedHere(end.error)) resource.Reset();
    };
    return p;
}

// A resource that ends its stream ends the data connection with a close
// frame, so the far side can tell a complete transfer; other ends leave the
// data connection to the teardown, which closes it without one.
RelayPolicy resourceToTunnel(WSocket& data, const std::string& sid, const std::string& bid) {
    RelayPolicy p;
    p.readSize = resourceReadSize();
    p.countReadSize = true;  // the read size, as the usage rule counts it
    p.report = [&data, sid, bid](const RelayEnd& end) {
        switch (end.kind) {
            case RelayEnd::Kind::SourceEnded:
                util::InfoLog("EOF occurred in tcp server reading. (session#", sid, " bind#", bid, ")");
                data.EndNormally();
                break;
            case RelayEnd::Kind::ReadFailed:
                util::ErrLog("exception occurred in tcp server reading. err:", end.error, " (session#", sid, " bind#",
                             bid, ")");
                break;
            case RelayEnd::Kind::WriteFailed:
                util::ErrLog("exception occurred in wsocket client writing. err:", end.error, " (session#", sid,
                             " bind#", bid, ")");
                break;
        }
    };
    return p;
}

}  // namespace

void Server::xpipeTwoWay(const WSocketPtr& data, const StreamPtr& resource, const std::string& sessionId,
                         const std::string& bindId) {
    data->SetCloseHandler([sessionId, bindId](int, const std::string&) {
        util::ErrLog("client sent close signal. (session#", sessionId, " bind#", bindId, ")");
    });
    auto self = shared_from_this();
    auto usage = _conf->Report;  // keeps the counter alive with the tasks
    tasks_->Start("tunnelToResource", [self, data, resource, usage, sessionId, bindId] {
        MessageSource from(*data);
        StreamSink toResource(*resource);
        MeteredSink to(toResource, *self->_conf, "tunnel_to_resource");
        RelayPolicy policy = tunnelToResource(*resource, sessionId, bindId);
        policy.sessionKey = data.get();
        Relay(from, to, usage->LastUsage, policy);
        self->DeleteSession(sessionId);
    });
    tasks_->Start("resourceToTunnel", [self, data, resource, usage, sessionId, bindId] {
        StreamSource from(*resource, resourceReadSize());
        MessageSink toTunnel(*data);
        MeteredSink to(toTunnel, *self->_conf, "resource_to_tunnel");
        RelayPolicy policy = resourceToTunnel(*data, sessionId, bindId);
        policy.sessionKey = data.get();
        Relay(from, to, usage->LastUsage, policy);
        self->DeleteSession(sessionId);
    });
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
