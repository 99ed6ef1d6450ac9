// The listener of the gateway kinds: an HTTP server whose header time-out
// ends at the upgrade (tunnels live as long as their agents) and whose
// routes take no body, bound at once so that a port that is taken ends the
// start. Called on the starting thread; ServeListener starts the role's
// "listener" task, which shares only the server with its caller.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "conf/config.h"
#include "core/run/agent_intr.h"
#include "net/http_server.h"
#include "net/serve_mux.h"
#include "util/tasks.h"

namespace tq::core {

// A listener that cannot start (port taken, bad certificate or key files).
class ListenerFailure : public StartFailure {
public:
    using StartFailure::StartFailure;
};

// Both TLS files are set: the listener serves HTTPS.
inline bool ServesTls(const conf::Config& c) { return !c.TLSKeyDir.empty() && !c.TLSCrtDir.empty(); }

// Bound on util::BindAddress() and `port`, HTTPS when ServesTls; not yet
// serving. Throws ListenerFailure.
std::shared_ptr<net::HttpServer> BindListener(const conf::Config& c, const std::string& port, net::Handler handler);

// Serves `server` on a "listener" task of `tasks` until it is stopped; a
// listener that fails is logged as "<kind> listener ended.".
void ServeListener(util::TaskGroup& tasks, const std::shared_ptr<net::HttpServer>& server, const std::string& kind);

}  // namespace tq::core
