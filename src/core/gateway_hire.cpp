// Tasks: the listener task, serving "/agent" and "/health" on the process's
// route table until Fire. It shares `listener_` with Fire, which also closes
// every connection the gateway holds.
#include <stdexcept>

#include "core/gateway.h"
#include "net/http_server.h"
#include "net/serve_mux.h"
#include "net/tls.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/spawn.h"

namespace tq::core {

void Gateway::Hire() {
    try {
        if (!_conf->IsValidSettings()) throw std::runtime_error("agent config was unsuccessful.");
        auto self = shared_from_this();
        auto& mux = net::defaultServeMux();
        mux.handle("/agent", [self](net::ResponseWriter& w, net::Request& r) { self->TQRequest(w, r); });
        mux.handle("/health", [self](net::ResponseWriter& w, net::Request& r) { self->HealthHandler(w, r); });
        util::spawn("Hire", [self] { self->serveListener(); });
        util::InfoLog("gateway is listening on the port#", _conf->FuseModePort);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Hire");
    }
}

void Gateway::serveListener() {
    net::HttpServerOptions options;  // no time-outs: tunnels live as long as their agents
    std::string port = _conf->FuseModePort;
    if (!_conf->TLSKeyDir.empty() && !_conf->TLSCrtDir.empty()) {
        options.tls = net::TlsContext::serverFromFiles(_conf->TLSCrtDir, _conf->TLSKeyDir);
        port = _conf->LocalPort;
    }
    auto server = std::make_shared<net::HttpServer>(net::defaultServeMux().handler(), options);
    {
        std::lock_guard lk(listenerMu_);
        if (fired_) return;
        listener_ = server;
    }
    server->listen("", port);
    server->serve();
}

void Gateway::Fire() {
    std::shared_ptr<net::HttpServer> server;
    {
        std::lock_guard lk(listenerMu_);
        fired_ = true;
        server = std::move(listener_);
    }
    if (server) server->stop();
    // Their readers end and tear the sessions down as for any lost peer.
    for (const auto& [id, session] : _session.Entries()) {
        if (session.server) session.server->Conn->Close();
        if (session.client) session.client->Conn->Close();
    }
    for (const auto& [key, agent] : _adm_conn.Entries()) agent->Conn->Close();
    for (const auto& [bindId, agent] : _client_pool.Entries()) agent->Conn->Close();
}

}  // namespace tq::core
