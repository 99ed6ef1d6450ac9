// The "/health" handler, on the HTTP connection's thread: copies of the maps
// handed to the health function.
#include "core/conn_counter.h"
#include "core/gw_client.h"
#include "core/health_access.h"
#include "core/metrics_handler.h"
#include "core/health_copies.h"
#include "util/panic.h"

namespace tq::core {

namespace {

// Sessions by id: the server's details as it sent them, the local side as
// the role's own; both with the role's target and the server's group.
std::map<std::string, SessionDetails> sessionDetails(const Locker<GWClientSession>& sessions, const conf::Config& own) {
    std::map<std::string, SessionDetails> out;
    for (const auto& [id, s] : sessions.Entries()) {
        const conf::Config& so = *s.server->Options;
        ConfigDetails server{so.Id, so.BindId, own.TargetServerId, so.GroupID};
        ConfigDetails client{s.client->Id, s.client->BindId.Get(), own.TargetServerId, so.GroupID};
        out.emplace(id, SessionDetails{id, server, client, s.time});
    }
    return out;
}

// Every local connection, with its session or without, under the role's own id.
std::vector<ClientPool> clientPool(const Locker<FuseAgentPtr>& pool, const conf::Config& own) {
    std::vector<ClientPool> out;
    for (const auto& [bindId, local] : pool.Entries())
        out.push_back({own.Id, ConfigDetails{own.Id, bindId, own.TargetServerId, own.GroupID}, local->TimeCreated});
    return out;
}

}  // namespace

void GWClient::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    try {
        if (!HealthAccessGranted(HealthRole::GWClient, w, r, *_conf)) return;
        auto sessions = sessionDetails(_session, *_conf);
        auto supers = SuperConnsList(_adm_conn);
        auto pool = clientPool(_client_pool, *_conf);
        _api(w, r, *_conf->Report, sessions, supers, pool, _conf->Version, _conf->GatewayID, _conf->ReferenceID,
             ConnectionsSinceLaunch());
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "HealthHandler");
    }
}

void GWClient::MetricsHandler(net::ResponseWriter& w, net::Request& r) {
    ServeMetrics(HealthRole::GWClient, w, r, *_conf);
}

void GWClient::registerGauges() {
    RoleGauge(shared_from_this(), "tq_sessions", "Sessions: local connections paired with a server.",
              [](GWClient& g) { return g._session.Len(); });
    RoleGauge(shared_from_this(), "tq_super_connections", "Super connections of server agents.",
              [](GWClient& g) { return g._adm_conn.Len(); });
    RoleGauge(shared_from_this(), "tq_pooled_clients", "Local application connections held.",
              [](GWClient& g) { return g._client_pool.Len(); });
}

}  // namespace tq::core
