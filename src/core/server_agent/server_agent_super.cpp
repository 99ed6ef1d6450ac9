// Tasks (of the role's group): one admChannelReq task per gateway instance,
// which dials the super connection and then reads it. The task that decodes
// a control message hands the reading on to a new task and handles the
// message itself (a b4's dials the data connection, a b5's sets up and relays
// its session): the message waits for no thread to wake, and a slow one never
// holds up the next. They share the role maps and the redial record.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>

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

namespace {

// The next control message of a super connection or, when reading ended
// first, how: the text of the reader's last line. Data messages carry
// nothing for this side.
struct SuperRead {
    std::optional<ControlMessage> msg;
    std::string endText;
};

SuperRead readControlMessage(WSocket& super) {
    try {
        for (;;) {
            auto next = super.Next(net::ws::Pings::ToCaller);
            if (next.end) return {std::nullopt, RelayEnd::Read(*next.end).text};
            if (next.type != net::ws::PingMessage) continue;
            if (auto msg = ParsePing(next.ping)) return {std::move(msg), {}};
        }
    } catch (const std::exception& e) {
        return {std::nullopt, RelayEnd::Failed(RelayEnd::Kind::ReadFailed, e).text};
    } catch (...) {
        return {std::nullopt, util::FailureText(std::current_exception())};
    }
}

}  // namespace

void Server::admChannelReq(const std::string& key, const schema::GatewayInfo& info) {
    bool connected = false;
    bool reading = false;  // then the reader that sees the end tells the record
    struct Ended {
        SuperRedial& redial;
        const std::string& key;
        bool& connected;
        bool& reading;
        ~Ended() {
            if (!reading) redial.Ended(key, connected);
        }
    } ended{redial_, key, connected, reading};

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
    util::InfoLog("super connection established for gateway inst#" + info.ReferenceID);
    // Fire closed the list before this one came: its reader ends at once.
    if (!_super_list.Add(key, super, std::chrono::system_clock::now())) super->Close();
    _conf->Metrics->NoteSuccess();
    connected = true;
    reading = true;
    holdSuper(key, std::move(super));
}

// Messages are decoded here in the order they came. With no task to be had
// for the next reader, this one handles the message and then reads on.
void Server::holdSuper(const std::string& key, WSocketPtr super) {
    for (;;) {
        SuperRead read = readControlMessage(*super);
        if (!read.msg) return superEnded(key, super, read.endText);
        bool handedOn = true;
        try {
            tasks_->Start("holdSuper", [self = shared_from_this(), key, super]() mutable {
                self->holdSuper(key, std::move(super));
            });
        } catch (const std::system_error&) {
            handedOn = false;
        }
        // A b5 stops waiting for its data connection once the super
        // connection that carried it has gone; its session does not keep
        // the connection.
        auto alive = [self = shared_from_this(), key, weak = std::weak_ptr<WSocket>(super)] {
            auto live = self->_super_list.Get(key);
            return live && *live == weak.lock();
        };
        if (handedOn) super.reset();
        try {
            onSuperMessage(*read.msg, alive);
        } catch (...) {
            util::PanicRecovery(std::current_exception(), "adminPingHandler");
        }
        if (handedOn) return;
    }
}

// The end leaves the instance inactive until the next round dials it again.
void Server::superEnded(const std::string& key, const WSocketPtr& super, const std::string& endText) {
    util::ErrLog("superReader", endText);
    super->Close();
    _gateway_list.Modify(key, [](std::optional<schema::GatewayInfo>& v) {
        if (v) v->Active = false;
    });
    _super_list.Delete(key, super);
    poolChanged_.Notify();  // a b5 it carried stops waiting
    redial_.Ended(key, true);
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
