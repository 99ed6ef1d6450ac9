// The role records are held by the driver through AgentIntr.
#include <type_traits>

#include "core/client.h"
#include "core/gateway.h"
#include "core/gw_client.h"
#include "core/gw_server.h"
#include "core/server.h"

namespace tq::core {
static_assert(std::is_base_of_v<AgentIntr, Client>);
static_assert(std::is_base_of_v<AgentIntr, Server>);
static_assert(std::is_base_of_v<AgentIntr, Gateway>);
static_assert(std::is_base_of_v<AgentIntr, GWClient>);
static_assert(std::is_base_of_v<AgentIntr, GWServer>);
}  // namespace tq::core
