// The health functions the driver gives each role as its `_api`: each
// answers one "/health" request with the role's snapshot as JSON. Called on
// the HTTP connection's thread, after the role's handler has checked access
// and copied its maps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/run/health_records.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "schema/report.h"

namespace tq::api {

void HealthCheck(net::ResponseWriter& w, const net::Request& r, const schema::Report& report,
                 const std::string& version, const std::string& id);

void HealthCheckSrv(net::ResponseWriter& w, const net::Request& r, const schema::Report& report,
                    const std::vector<core::ServerPool>& pool, const std::vector<core::ServerSConnList>& superConns,
                    const std::string& version, const std::string& id, const std::string& gatewayURL);

void HealthCheckGwy(net::ResponseWriter& w, const net::Request& r, const schema::Report& report,
                    const std::map<std::string, core::SessionDetails>& sessions,
                    const std::vector<core::SuperConns>& superConns, const std::vector<core::ClientPool>& clientPool,
                    const std::string& version, const std::string& gatewayId, const std::string& referenceId,
                    int64_t connections);

void HealthCheckGWServer(net::ResponseWriter& w, const net::Request& r, const schema::Report& report,
                         const std::map<std::string, core::SessionDetails>& sessions,
                         const std::vector<core::ClientPool>& clientPool, const std::string& version,
                         const std::string& gatewayId, const std::string& referenceId, int64_t connections);

}  // namespace tq::api
