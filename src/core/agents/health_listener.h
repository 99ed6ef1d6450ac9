// The health listener that both agents (server and client) start when
// HealthPort is set: a route table of its own holding the role's "/health"
// and "/metrics", and one serving task of the role's group. Any thread.
#pragma once

#include <memory>

#include "conf/config.h"
#include "net/http_response.h"
#include "net/http_server.h"
#include "util/tasks.h"

namespace tq::core {

// Binds BindAddress():HealthPort (over TLS when TLSCrtDir and TLSKeyDir are
// both set) and serves `health` on "/health" and `metrics` on "/metrics" in
// a task of `tasks` until the returned server is stopped. Throws the bind
// failure; a later serving failure ends only the task.
std::shared_ptr<net::HttpServer> ServeAgentHealth(const conf::Config& c, net::Handler health, net::Handler metrics,
                                                  util::TaskGroup& tasks);

// The same for an agent record with HealthHandler and MetricsHandler; the
// routes hold the record until the listener is stopped.
template <typename Agent>
std::shared_ptr<net::HttpServer> ServeAgentHealth(const std::shared_ptr<Agent>& agent, util::TaskGroup& tasks) {
    return ServeAgentHealth(
        *agent->Config(), [agent](net::ResponseWriter& w, net::Request& r) { agent->HealthHandler(w, r); },
        [agent](net::ResponseWriter& w, net::Request& r) { agent->MetricsHandler(w, r); }, tasks);
}

}  // namespace tq::core
