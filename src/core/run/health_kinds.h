// The kinds of health function a role record holds in `_api`: each answers
// one "/health" request from the copies its role's handler made. Called on
// the HTTP connection's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/run/health_records.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "schema/report.h"

namespace tq::core {

// Client agent: usage counter, version, agent id.
using HealthCheckType = std::function<void(net::ResponseWriter&, const net::Request&, const schema::Report&,
                                           const std::string& version, const std::string& id)>;

// Server agent: usage counter, pool, super connections, version, agent id, gateway address.
using HealthCheckSrvType = std::function<void(
    net::ResponseWriter&, const net::Request&, const schema::Report&, const std::vector<ServerPool>& pool,
    const std::vector<ServerSConnList>& superConns, const std::string& version, const std::string& id,
    const std::string& gatewayURL)>;

// Gateway and gateway with built-in client: usage counter, sessions, super
// connections, client pool, version, gateway id, reference id, connection count.
using HealthCheckGwyType = std::function<void(
    net::ResponseWriter&, const net::Request&, const schema::Report&,
    const std::map<std::string, SessionDetails>& sessions, const std::vector<SuperConns>& superConns,
    const std::vector<ClientPool>& clientPool, const std::string& version, const std::string& gatewayId,
    const std::string& referenceId, int64_t connections)>;

// Gateway with built-in server: as the gateway's, without super connections.
using HealthCheckGWServerType = std::function<void(
    net::ResponseWriter&, const net::Request&, const schema::Report&,
    const std::map<std::string, SessionDetails>& sessions, const std::vector<ClientPool>& clientPool,
    const std::string& version, const std::string& gatewayId, const std::string& referenceId,
    int64_t connections)>;

}  // namespace tq::core
