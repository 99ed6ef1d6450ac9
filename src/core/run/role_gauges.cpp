/*
 * Keeps the gauge names and help texts of the roles in one table and hands out one role's rows on
 * request. RoleGauges pairs row i with figure i, so a row moved within its role puts a name on
 * another number.
 */
#include "core/run/role_gauges.h"

namespace tq::core {

namespace {

struct RoleGaugeText {
    HealthRole role;
    // Points at string literals, so copies stay valid for the whole run.
    GaugeText text;
};

// Each role's rows in the order of its figures.
const RoleGaugeText kTexts[] = {
    {HealthRole::Client, {"tq_sessions", "Tunnels open: application connections accepted and not ended."}},
    {HealthRole::Server, {"tq_sessions", "Sessions: data connections with their resource."}},
    {HealthRole::Server, {"tq_super_connections", "Super connections to gateway instances."}},
    {HealthRole::Server, {"tq_pooled_data_connections", "Data connections waiting for their b5."}},
    {HealthRole::Gateway, {"tq_sessions", "Sessions: client and server connections paired."}},
    {HealthRole::Gateway, {"tq_super_connections", "Super connections of server agents."}},
    {HealthRole::Gateway, {"tq_pooled_clients", "Client connections waiting for their server."}},
    {HealthRole::GWClient, {"tq_sessions", "Sessions: local connections paired with a server."}},
    {HealthRole::GWClient, {"tq_super_connections", "Super connections of server agents."}},
    {HealthRole::GWClient, {"tq_pooled_clients", "Local application connections held."}},
    {HealthRole::GWServer, {"tq_sessions", "Sessions: client connections with their resource."}},
    {HealthRole::GWServer, {"tq_pooled_clients", "Client connections without a resource yet."}},
};

}  // namespace

// For Server the result has three rows, and figure 1 is published as tq_super_connections. The row
// count must match the caller's figure array; a role without rows yields an empty vector.
std::vector<GaugeText> GaugeTextsOf(HealthRole role) {
    std::vector<GaugeText> out;
    for (const auto& row : kTexts)
        if (row.role == role) out.push_back(row.text);
    return out;
}

}  // namespace tq::core
