// The gw:server's start and stop through its frame: the listener serving
// "/agent", "/health" and "/metrics" until Fire, which closes the tunnels,
// joins the frame's task group and tears down what is left.
#include "core/gw_server/gw_server.h"

namespace tq::core {

GWServer::GWServer(std::shared_ptr<conf::Config> conf, HealthCheckGWServerType api)
    : _conf(std::move(conf)), _api(std::move(api)) {}

void GWServer::Hire() {
    frame_.Hire(*_conf, KindRoutes(weak_from_this()),
                {_conf->FuseModePort, "agent config was unsuccessful.", "gw:server is listening on the fuse-mode port#",
                 "", [this] { registerGauges(); }, nullptr});
}

void GWServer::closeEverything() {
    // What the maps hold is torn down by the readers, or by Fire after them.
    _session.Close();
    _client_pool.Close();
    // Their readers end and tear the tunnels down as for any lost peer.
    for (const auto& [bindId, t] : tunnels_.Close()) t->agent->Conn->Close();
}

void GWServer::Fire(const FireDeadline& deadline) {
    frame_.Stop(deadline, [this] { closeEverything(); });
    for (const auto& [id, session] : _session.Entries())
        DeleteSession(id, session.client ? session.client->BindId.Get() : "");
    _client_pool.Clear();
    tunnels_.Clear();
}

}  // namespace tq::core
