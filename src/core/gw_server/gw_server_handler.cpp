// The ping handler of a gw:server's client connections and its TCP tunnel
// branch (b2: the resource dial and the session), run on the connection's
// reader; it starts the resource reader task once the session exists.
#include "core/agents/resource_dial.h"
#include "core/gateways/control_send.h"
#include "core/gateways/keys.h"
#include "core/gw_server/gw_server.h"
#include "net/ws/frame.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/rand.h"

namespace tq::core {

namespace {

constexpr int kIdLength = 10;

}  // namespace

// Each connection is served only the codes of its own operation: a TCP
// tunnel never opens a file, a transfer never dials the resource.
void GWServer::clientPingHandler(const TunnelPtr& t, const std::string& payload) {
    if (payload.empty()) return;
    util::DbgLog("d", payload);
    auto msg = ParsePing(payload, &t->malformed);
    if (!msg) return;
    try {
        const std::string code = msg->Code();
        if (t->opType == OP_TCP) {
            if (code == "b2") onB2(t, *msg);
        } else if (code == "c3") {
            onC3(t, *msg);
        } else if (code == "d1") {
            onD1(t, *msg);
        } else if (code == "d2") {
            onD2(t, *msg);
        }
    } catch (const TunnelAbort&) {
        throw;
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "clientPingHandler");
    }
}

void GWServer::onB2(const TunnelPtr& t, ControlMessage msg) {
    const std::string bindId = msg.Get("a2");
    const AgentPtr& agent = t->agent;
    if (t->asked) {
        util::ErrLog("a second b2 with bindId: " + bindId + " is ignored: the connection has its session.");
        return;
    }
    t->asked = true;
    util::InfoLog("client acknowledged the connection. requesting server connection with bindId: " + bindId +
                  ", clientId: " + agent->Id + ", gatewayKey: " + GatewayKey(_conf->GatewayID, _conf->ReferenceID));
    msg.Set("a4", agent->Options->Id);
    msg.Set("a7", agent->Options->ResourceAddress);
    const std::string sessionId = SessionAssignment(t, msg, addResourceInst(msg));
    startResourceReader(t);
    SendControl(agent->Conn, ctl::B3(sessionId, bindId));
    util::InfoLog("server acknowledged the connection. sent client confirmation with bindId: " + bindId +
                  ", sessionId: " + sessionId);
}

StreamPtr GWServer::addResourceInst(const ControlMessage& msg) {
    const std::string address = _conf->VLAN ? msg.Get("a7") : _conf->ResourceHost + ":" + _conf->ResourcePorts;
    return DialResource(address, msg.Get("a4"), msg.Get("a2"), tasks_->StopToken());
}

std::string GWServer::SessionAssignment(const TunnelPtr& t, const ControlMessage& msg, const StreamPtr& stream) {
    if (!stream) {
        const std::string text =
            "failed to add resource for bindId: " + msg.Get("a2") + ". failed to establish the session.";
        util::ErrLog(text);
        throw TunnelAbort(text);
    }
    const AgentPtr& agent = t->agent;
    auto resource = std::make_shared<FuseAgent>(_conf->Id, agent->Options, stream);
    resource->BindId.Set(t->bindId);
    std::string sessionId;
    t->FillSlot([&] {
        do {
            sessionId = util::RandStringRunes(kIdLength);
            resource->SessionId.Set(sessionId);
        } while (!_session.Insert(sessionId, GWServerSession{resource, agent, std::chrono::system_clock::now()}));
    });
    agent->SessionId.Set(sessionId);
    agent->BindId.Set(t->bindId);
    // Published on the reader's own task, so every later message of the
    // client reaches the resource.
    t->Assign(sessionId, stream);
    return sessionId;
}

}  // namespace tq::core
