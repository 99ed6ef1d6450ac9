// The health snapshots of the four role kinds: process memory figures, the
// live usage counter, identity and the copies of the role's maps. Filled on
// the request's thread at each request; value types apart from the counter,
// which is read atomically when written out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/run/health_records.h"
#include "schema/report.h"
#include "util/memstats.h"

namespace tq::api {

// Adds the twelve memory figures, as whole numbers, in their order.
void AppendMemoryJSON(nlohmann::ordered_json& j, const util::MemStats& m);

// Client agent.
struct System {
    util::MemStats Memory;
    const schema::Report* Report = nullptr;
    std::string Version;
    std::string IP;
    int64_t PID = 0;
    std::string AID;
    nlohmann::ordered_json ToJSON() const;
};

// Server agent.
struct SystemSrv {
    util::MemStats Memory;
    const schema::Report* Report = nullptr;
    std::vector<core::ServerPool> ServerPool;
    std::vector<core::ServerSConnList> SConnList;
    std::string Version;
    std::string IP;
    int64_t PID = 0;
    std::string AID;
    std::string GatewayURL;
    nlohmann::ordered_json ToJSON() const;
};

// Gateway and gateway with built-in client.
struct SystemGwy {
    std::string Version;
    std::string GatewayID;
    std::string RefID;
    std::string IP;
    int64_t PID = 0;
    int64_t NumOfConnSinceLaunch = 0;
    std::map<std::string, core::SessionDetails> Sessions;
    std::vector<core::SuperConns> SuperConns;
    std::vector<core::ClientPool> ClientPool;
    util::MemStats Memory;
    const schema::Report* Report = nullptr;
    nlohmann::ordered_json ToJSON() const;
};

// Gateway with built-in server.
struct SystemGWServer {
    std::string Version;
    std::string GatewayID;
    std::string RefID;
    std::string IP;
    int64_t PID = 0;
    int64_t NumOfConnSinceLaunch = 0;
    std::map<std::string, core::SessionDetails> Sessions;
    std::vector<core::ClientPool> ClientPool;
    util::MemStats Memory;
    const schema::Report* Report = nullptr;
    nlohmann::ordered_json ToJSON() const;
};

// Each fills its record from the arguments, the memory figures, the host's
// first external IPv4 address ("0.0.0.0", logged, when there is none) and
// the process id. The counter is referenced, not copied: keep it alive
// while the record is in use.
System InitSystemDetails(const schema::Report& report, const std::string& version, const std::string& id);
SystemSrv InitSystemSrvDetails(const schema::Report& report, const std::vector<core::ServerPool>& pool,
                               const std::vector<core::ServerSConnList>& superConns, const std::string& version,
                               const std::string& id, const std::string& gatewayURL);
SystemGwy InitSystemGwyDetails(const schema::Report& report, const std::map<std::string, core::SessionDetails>& sessions,
                               const std::vector<core::SuperConns>& superConns,
                               const std::vector<core::ClientPool>& clientPool, const std::string& version,
                               const std::string& gatewayId, const std::string& referenceId, int64_t connections);
SystemGWServer InitSystemGWServerDetails(const schema::Report& report,
                                         const std::map<std::string, core::SessionDetails>& sessions,
                                         const std::vector<core::ClientPool>& clientPool, const std::string& version,
                                         const std::string& gatewayId, const std::string& referenceId,
                                         int64_t connections);

}  // namespace tq::api
