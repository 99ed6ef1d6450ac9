// The role records are held by the driver through AgentIntr.
#include <type_traits>

#include "core/client_agent/client_agent.h"
#include "core/gateway/gateway.h"
#include "core/gw_client/gw_client.h"
#include "core/gw_server/gw_server.h"
#include "core/server_agent/server_agent.h"

namespace tq::core {
static_assert(std::is_base_of_v<AgentIntr, Client>);
static_assert(std::is_base_of_v<AgentIntr, Server>);
static_assert(std::is_base_of_v<AgentIntr, Gateway>);
static_assert(std::is_base_of_v<AgentIntr, GWClient>);
static_assert(std::is_base_of_v<AgentIntr, GWServer>);
}  // namespace tq::core
