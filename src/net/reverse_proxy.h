// Forwarding of one request to an upstream HTTP server. Runs on the handler
// thread of the request; any number at once.
#pragma once

#include <string>

#include "net/http_response.h"

namespace tq::net {

// Sends the request to http://host:port (same target, hop-by-hop fields
// dropped, the caller's IP appended to X-Forwarded-For) and copies the
// answer back. An upgrade (e.g. WebSocket) answered with 101 is spliced
// both ways until either side ends. An unreachable or broken upstream
// answers 502.
void proxyRequest(ResponseWriter& w, Request& r, const std::string& host, const std::string& port);
// A handler that always forwards to the same upstream.
Handler reverseProxy(const std::string& host, const std::string& port);

}  // namespace tq::net
