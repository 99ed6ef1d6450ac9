// What the gateway roles do alike with the super connections of server
// agents: the least-used search, and the reading of one connection until it
// ends. Any thread; the reader runs on the connection's reading task.
#pragma once

#include <optional>
#include <string>

#include "core/agent.h"
#include "core/keepalive.h"
#include "core/keys.h"
#include "core/locker.h"

namespace tq::core {

// The key of the server agent instance whose settings these are.
inline SuperKey SuperKeyOf(const conf::Config& c) { return {c.Id, c.ReferenceID, c.GroupID}; }

// The least-used super connection of that server id and group, matched
// exactly by the parts of its key; none when no connection matches. On
// equal use the first met wins.
std::optional<SuperKey> LeastUsedSuper(const Locker<AgentPtr>& admConn, const std::string& serverId,
                                       const std::string& groupId);

// Reads the super connection (its ping handler runs for each control
// message) until the read fails; then logs the failure, closes the
// connection, removes it from `admConn` (only if it is still the one filed
// under `key`) and stops its keepalive.
void ReadSuperConnection(const AgentPtr& agent, Locker<AgentPtr>& admConn, const SuperKey& key,
                         const KeepAliveHandle& keepAlive);

}  // namespace tq::core
