// Tasks (of the role's group): one admChannelReq task per gateway instance,
// which dials the super connection and then reads it (the handler runs
// there); one task per control message received on it (a b4's dials the
// data connection). They share the role maps and the redial record.
#include <chrono>
#include <stdexcept>

#include "conf/service_calls.h"
#include "core/agents/dial_failure.h"
#include "core/server_agent/server_agent.h"
#include "core/tunnel/relay.h"
#include "core/tunnel/upgrade_headers.h"
#include "core/tunnel/ws_endpoints.h"
#include "net/ws/error.h"
#include "util/host_addrs.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

void Server::admChannelReq(const std::string& key, const schema::GatewayInfo& info) {
    bool connected = false;
    struct Ended {
        SuperRedial& redial;
        const std::string& key;
        bool& connected;
        ~Ended() { redial.Ended(key, connected); }
    } ended{redial_, key, connected};

    util::DbgLog("retried by", key);
    if (_super_list.Get(key)) {
        connected = true;
        return;
    }
    util::InfoLog("initialising super connection for gateway inst#" + info.ReferenceID);
    conf::Config dial = *_conf;
    dial.ClientType = "admin";
    dial.Ip = util::GetCurrentIPAddrs();
    util::DbgLog(dial.Id);
    const net::Header headers = DialHeaders(dial, DialKind::Super, key);
    util::DbgLog("connecting gateway with header:", key);
    std::shared_ptr<net::ws::Conn> conn;
    try {
        conn = AgentDialer(conf::DialProxy(_conf), tasks_->StopToken()).Dial(_conf->GatewayHost.String(), headers).first;
    } catch (const std::exception& e) {
        util::DbgLog(e);
        if (const auto* answered = dynamic_cast<const net::ws::HandshakeError*>(&e); answered && answered->status()) {
            // A gateway whose answer breaks off is a network fault, not a
            // refusal: the attempt ends without counting.
            if (!answered->bodyError().empty())
                throw std::runtime_error(
                    "there appears to be a network issue to the gateway, please verify in the gateway setting. "
                    "re-establishing the connection with the gateway.. err:" +
                    answered->bodyError());
            util::DbgLog(answered->status());
            util::DbgLog(answered->body());
        }
        _conf->Metrics->NoteFailure(DialFailureText(std::current_exception(), "super connection"));
        countFailedDial(key);
        return;
    }
    WSocketPtr super;
    try {
        super = TunnelSocket(conn, _conf->CompressionLevel);
    } catch (const std::exception&) {
        return;  // logged
    }
    super->SetPingHandler(adminPingHandler(key, super));
    util::InfoLog("super connection established for gateway inst#" + info.ReferenceID);
    // Fire closed the list before this one came: its reader ends at once.
    if (!_super_list.Add(key, super, std::chrono::system_clock::now())) super->Close();
    _conf->Metrics->NoteSuccess();
    connected = true;
    holdSuper(key, super);
}

// Reads the super connection until it fails; its end leaves the instance
// inactive until the next round dials it again.
void Server::holdSuper(const std::string& key, const WSocketPtr& super) {
    util::ErrLog("superReader", ReadUntilEnd(*super).text);
    super->Close();
    _gateway_list.Modify(key, [](std::optional<schema::GatewayInfo>& v) {
        if (v) v->Active = false;
    });
    _super_list.Delete(key, super);
    poolChanged_.Notify();  // a b5 it carried stops waiting
}

void Server::countFailedDial(const std::string& key) {
    int64_t count = 0;
    _err_list.Modify(key, [&](std::optional<int64_t>& v) {
        count = (v ? *v : 0) + 1;
        v = count;
    });
    util::DbgLog(count, key);
    if (count < SUPER_DIAL_ATTEMPTS) {
        _gateway_list.Delete(key);
        return;
    }
    _gateway_list.Modify(key, [](std::optional<schema::GatewayInfo>& v) {
        if (v) v->Active = false;
    });
    _err_list.Delete(key);
}

net::ws::PingHandler Server::adminPingHandler(const std::string& gwKey, std::weak_ptr<WSocket> super) {
    std::weak_ptr<Server> weak = weak_from_this();
    return [weak, gwKey, super](const std::string& payload) {
        auto msg = ParsePing(payload);
        auto self = weak.lock();
        if (!msg || !self) return;
        // A b5 stops waiting for its data connection once the super
        // connection that carried it has gone.
        auto alive = [self, gwKey, super] {
            auto live = self->_super_list.Get(gwKey);
            return live && *live == super.lock();
        };
        self->tasks_->Start("adminPingHandler",
                            [self, m = std::move(*msg), alive] { self->onSuperMessage(m, alive); });
    };
}

void Server::onSuperMessage(const ControlMessage& msg, const std::function<bool()>& superAlive) {
    const std::string code = msg.Code();
    if (code == "b4") {
        util::InfoLog("client#" + msg.Get("a4") + " requests connection with the bind id#" + msg.Get("a2") + ".");
        // The message's own task dials; a failure reads as it always has.
        try {
            addServerInst(msg, OP_TCP);
        } catch (...) {
            util::PanicRecovery(std::current_exception(), "addServerInst");
        }
    } else if (code == "b5") {
        sessionSetup(msg, superAlive);
    } else if (code == "b6") {
        util::InfoLog("server standby in the gateway with session#" + msg.Get("a3"));
    }
}

}  // namespace tq::core
