// The composed keys that name gateway and server agent instances. Pure
// functions, any thread.
#pragma once

#include <string>

namespace tq::core {

// One gateway instance: sent in b4/b6 as a5 and in "X-CF-APP-INSTANCE".
inline std::string GatewayKey(const std::string& gatewayId, const std::string& referenceId) {
    return gatewayId + ":" + referenceId;
}

// One server agent instance: the key of a gateway's super connections.
inline std::string SuperKey(const std::string& id, const std::string& referenceId, const std::string& groupId) {
    return id + referenceId + groupId;
}

}  // namespace tq::core
