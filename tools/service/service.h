// The management service's side of every agent call, on one route table.
// Built on the starting thread; the handlers run concurrently on the HTTP
// server's connection threads and share only the thread-safe registries.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway_registry.h"
#include "handshake_key.h"
#include "net/serve_mux.h"
#include "schema/token_status.h"
#include "service_settings.h"
#include "token_registry.h"

namespace tq::service {

class Service {
public:
    Service(ServiceSettings settings, HandshakeKey key, std::shared_ptr<const util::Cert> provider);

    // Registers every route on `mux`.
    void Route(net::ServeMux& mux);

private:
    void usageReport(net::ResponseWriter& w, net::Request& r);
    void tokenValidate(net::ResponseWriter& w, net::Request& r);
    void groupValidate(net::ResponseWriter& w, net::Request& r);
    void certificate(net::ResponseWriter& w, net::Request& r);
    void gatewayExchange(net::ResponseWriter& w, net::Request& r);
    void oauthToken(net::ResponseWriter& w, net::Request& r);

    std::string openHandshake(const std::string& data) const;  // throws the reason
    schema::TokenStatus forAgent(const net::Request& r, const std::string& token) const;

    ServiceSettings settings_;
    HandshakeKey key_;
    TokenRegistry tokens_;
    GatewayRegistry gateways_;
    std::map<std::string, std::vector<std::string>> groups_;  // agent id -> groups
};

}  // namespace tq::service
