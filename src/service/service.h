// The management service's side of every agent call, on one route table,
// plus /health and /metrics. Built on the starting thread; the handlers run
// concurrently on the HTTP server's connection threads and share the store
// (thread-safe) and the metrics registry.
#pragma once

#include <memory>
#include <string>

#include "handshake_key.h"
#include "net/serve_mux.h"
#include "schema/token_status.h"
#include "service_settings.h"
#include "store.h"
#include "token_registry.h"
#include "util/metrics.h"

namespace tq::service {

class Service {
public:
    Service(ServiceSettings settings, HandshakeKey key, std::shared_ptr<const util::Cert> provider, Store& store);

    // Registers every route on `mux`.
    void Route(net::ServeMux& mux);

private:
    void usageReport(net::ResponseWriter& w, net::Request& r);
    void tokenValidate(net::ResponseWriter& w, net::Request& r);
    void groupValidate(net::ResponseWriter& w, net::Request& r);
    void certificate(net::ResponseWriter& w, net::Request& r);
    void gatewayExchange(net::ResponseWriter& w, net::Request& r);
    void oauthToken(net::ResponseWriter& w, net::Request& r);
    void health(net::ResponseWriter& w, net::Request& r);
    void metrics(net::ResponseWriter& w, net::Request& r);

    // The caller's token (after "<scheme> ") is accepted and its zone is
    // ours; otherwise the refusal is answered.
    bool admitted(net::ResponseWriter& w, net::Request& r, const std::string& scheme);
    schema::TokenStatus forAgent(const net::Request& r, const std::string& token) const;
    // Counts the call by route and outcome, and times the validations.
    void account(const std::string& route, int status, double seconds);

    ServiceSettings settings_;
    HandshakeKey key_;
    Store& store_;
    TokenRegistry tokens_;
    util::metrics::Registry metrics_;
};

}  // namespace tq::service
