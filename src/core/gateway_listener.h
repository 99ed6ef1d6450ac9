// The listener of the gateway kinds: an HTTP server without time-outs of its
// own (tunnels live as long as their agents), bound at once so that a port
// that is taken ends the start. Called on the starting thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "conf/config.h"
#include "net/http_server.h"
#include "net/serve_mux.h"

namespace tq::core {

// A listener that cannot start (port taken, bad certificate or key files).
class ListenerFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Both TLS files are set: the listener serves HTTPS.
inline bool ServesTls(const conf::Config& c) { return !c.TLSKeyDir.empty() && !c.TLSCrtDir.empty(); }

// Bound on util::BindAddress() and `port`, HTTPS when ServesTls; not yet
// serving. Throws ListenerFailure.
std::shared_ptr<net::HttpServer> BindListener(const conf::Config& c, const std::string& port, net::Handler handler);

}  // namespace tq::core
