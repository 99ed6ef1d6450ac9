// Tasks: the gateway-list rounds, one at Hire and then one every
// GATEWAY_LIST_PERIOD (a timer entry of the role's group); each round may start
// admChannelReq tasks. The rounds share the gateway list and the redial
// record with those tasks. Fire runs on the caller's thread and ends every
// task of the group.
#include <stdexcept>

#include "conf/service_calls.h"
#include "core/agents/health_listener.h"
#include "core/run/fire_deadline.h"
#include "core/server_agent/server_agent.h"
#include "schema/gateway_report.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/rand.h"
#include "util/url.h"

namespace tq::core {

namespace {

constexpr int kHandshakeLength = 4;

// The host part of a gateway address as the host check compares it.
std::string hostAndPort(const util::Url& u) {
    return "host \"" + u.Hostname() + "\" port " + (u.Port().empty() ? std::string("none") : u.Port());
}

}  // namespace

Server::Server(std::shared_ptr<conf::Config> conf, HealthCheckSrvType api)
    : _conf(std::move(conf)), _api(std::move(api)), tasks_(util::TaskGroup::Make("server")) {}

void Server::Hire() {
    try {
        if (!_conf->IsValidSettings()) throw std::runtime_error("agent config was unsuccessful.");
        auto self = shared_from_this();
        registerGauges();
        if (!_conf->HealthPort.empty())
            health_ = ServeAgentHealth(self, *tasks_);
        tasks_->Start("gatewayListTask", [self] { self->gatewayListRound(); });
        std::weak_ptr<Server> weak = self;
        rounds_ = util::Every(*tasks_, GATEWAY_LIST_PERIOD, "gatewayListTask", [weak] {
            if (auto s = weak.lock()) s->gatewayListRound();
        });
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Hire");
        throw StartFailure(util::FailureText(std::current_exception()));
    }
}

void Server::Fire(const FireDeadline& deadline) {
    try {
        fired_ = true;
        tasks_->Stop();  // dials in progress give up
        rounds_.Cancel();
        if (health_) health_->stop(deadline.Left());
        // Closed maps: what is filed after this is closed by whoever files it.
        for (const auto& e : _super_list.Close()) e.conn->Close();
        for (const auto& [bindId, entry] : _poolLocker.Close())
            if (auto taken = _poolLocker.Take(bindId); taken && taken->client) taken->client->Close();
        for (const auto& [sessionId, session] : _session.Close()) DeleteSession(sessionId);
        poolChanged_.Notify();  // the b5s still waiting give up
        tasks_->Join(deadline.Left());
        _gateway_list.Clear();
        _err_list.Clear();
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Fire");
    }
}

void Server::gatewayListRound() {
    std::unique_lock one(roundMu_, std::try_to_lock);
    if (!one || fired_) return;  // a tick that comes while a round runs is dropped
    exchangeGatewayList();
}

void Server::exchangeGatewayList() {
    const std::string handshake = util::RandStringRunes(kHandshakeLength);
    const std::string encrypted = conf::Await(conf::GetEncryptedKey(_conf, handshake)).value_or("");
    std::string body;
    try {
        schema::GatewayReport report;
        for (auto& [key, info] : _gateway_list.Entries()) report.GatewayList.emplace(key, info);
        report.EncryptedData = encrypted;
        body = report.JSONText();
    } catch (const std::exception& e) {
        util::DbgLog("err while serialising gateway list.", e);
        return;
    }
    util::DbgLog(body);
    auto listed = conf::Await(conf::ExchangeGatewayList(_conf, body, handshake));
    if (!listed) {
        util::ErrLog("initial gateway list failed. re-try in next 10 sec.");
        _conf->Metrics->NoteFailure("the service gave no gateway list; verify the token, zone and service address");
        return;
    }
    util::DbgLog("gateway list exchange called.");
    applyGatewayList(*listed);
}

void Server::applyGatewayList(const schema::GatewayMap& listed) {
    if (fired_) return;
    for (const auto& [key, info] : listed) considerInstance(key, info);
    for (const auto& [key, info] : _gateway_list.Entries()) {
        if (listed.count(key)) continue;
        _gateway_list.Delete(key);
        redial_.Forget(key);
    }
}

// A listed instance of this agent's gateway host is dialled when it is new,
// and again (after the redial back-off) while it holds no super connection.
void Server::considerInstance(const std::string& key, const schema::GatewayInfo& info) {
    util::Url addr;
    try {
        addr = util::Url::Parse(info.CFURL);
    } catch (const std::exception&) {
        util::ErrLog("invalid gateway host value. please verify in the gateway deployment. is it (-hst) set? ");
        return;
    }
    util::DbgLog("CFRoutingURL:HostName", addr.Hostname(), "Server:hst", _conf->GatewayHost.Hostname());
    if (addr.Host != _conf->GatewayHost.Host) {
        util::InfoLog("unidentified gateway hostname", addr.Hostname(), "bypassed from the gateway list.");
        util::InfoLog("the gateway instance " + key + " reports " + hostAndPort(addr) + "; this agent's -hst has " +
                      hostAndPort(_conf->GatewayHost) + ". Both must be written the same way, port included.");
        return;
    }
    const bool known = !_gateway_list.Insert(key, info);
    if (known && _super_list.Get(key)) return;
    if (fired_ || !redial_.TryStart(key)) return;
    if (known) {
        _gateway_list.Set(key, info);
        _conf->Metrics->CounterOf("tq_super_redials_total", "Gateway instances dialled again for a super connection.")
            .Add();
    }
    auto self = shared_from_this();
    tasks_->Start("admChannelReq", [self, key, info] { self->admChannelReq(key, info); });
}

}  // namespace tq::core
