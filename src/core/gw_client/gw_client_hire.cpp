// Tasks: the frame's fuse-mode listener task, serving "/agent", "/health"
// and "/metrics"; per local port one accepting task at a time, which
// becomes the connection task of what it accepted (it runs ServerReq) once
// the next one accepts. Fire closes the local listeners first, through the
// frame, and joins the frame's task group.
#include <stdexcept>

#include "core/agents/accept_loop.h"
#include "core/gateways/admission_checks.h"
#include "core/gateways/listener.h"
#include "core/gateways/session_teardown.h"
#include "core/gw_client/gw_client.h"
#include "core/tunnel/keepalive.h"
#include "net/conn.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/trim.h"

namespace tq::core {

GWClient::GWClient(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api)
    : _conf(std::move(conf)), _api(std::move(api)) {}

// The role's own pair of agents is checked once, before the bind: a failed
// check is logged and the role stays without listeners.
void GWClient::Hire() {
    frame_.Hire(*_conf, KindRoutes(weak_from_this()),
                {_conf->FuseModePort, "agent config is invalid.", "gw:client is listening on the fuse-mode port#",
                 "to accept agent calls.",
                 [this] {
                     registerGauges();
                     CheckClientGroup(*_conf, _conf);
                 },
                 [this] { bindLocalListeners(); }});
}

// Every port is bound before any accepts, so a port that is taken ends the
// start before an application is served.
void GWClient::bindLocalListeners() {
    auto ports = util::CommaItems(_conf->ResourcePorts);
    ports.push_back(_conf->LocalPort);
    util::DbgLog(ports);
    std::vector<std::shared_ptr<net::Listener>> bound;
    for (const auto& item : ports) {
        const std::string port = util::TrimSpace(item);
        if (port.empty()) continue;
        try {
            bound.push_back(net::Listener::listen(util::BindAddress(), port));
        } catch (const std::exception& e) {
            for (const auto& l : bound) l->close();
            throw ListenerFailure(e.what(), port == _conf->LocalPort ? "-lpt" : "-rpt");
        }
        util::InfoLog("[VLAN] client is listening on port#", port);
    }
    frame_.KeepListeners(bound);
    auto self = shared_from_this();
    for (const auto& l : bound) tasks_->Start("localListener", [self, l] { self->acceptLocal(l); });
}

void GWClient::acceptLocal(const std::shared_ptr<net::Listener>& listener) {
    auto self = shared_from_this();
    AcceptLoop(listener, tasks_, "localListener", "serveLocal",
               [self](const net::ConnPtr& c) { self->serveLocal(c); });
}

void GWClient::serveLocal(const net::ConnPtr& accepted) {
    // The connection's own copy: concurrent accepts never see each other's address.
    auto options = std::make_shared<conf::Config>(*_conf);
    options->ResourceAddress = accepted->localAddr();
    options->ResourceNetwork = "tcp";
    ServerReq(std::make_shared<FuseAgent>(_conf->Id, options, std::make_shared<TcpStream>(accepted)));
}

void GWClient::closeEverything() {
    for (const auto& [id, session] : _session.Close()) CloseEnds(session);
    for (const auto& [key, agent] : _adm_conn.Close()) agent->Conn->Close();
    for (const auto& [bindId, local] : _client_pool.Close()) local->Conn->Close();
    pending_.Close();
}

void GWClient::Fire(const FireDeadline& deadline) {
    // Their pipes end and tear the sessions down as for any lost peer.
    frame_.Stop(deadline, [this] { closeEverything(); });
    _session.Clear();
    _adm_conn.Clear();
    _client_pool.Clear();
    pending_.Clear();
}

}  // namespace tq::core
