// What the gateway roles do alike with the super connections of server
// agents: the least-used search, and the filing and reading of one
// connection until it ends. Any thread; the reader runs on the connection's
// reading task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/gateways/keys.h"
#include "core/tunnel/agent.h"
#include "core/tunnel/keepalive.h"
#include "core/tunnel/locker.h"
#include "net/ws/conn.h"
#include "util/tasks.h"

namespace tq::core {

// The key of the server agent instance whose settings these are.
inline SuperKey SuperKeyOf(const conf::Config& c) { return {c.Id, c.ReferenceID, c.GroupID}; }

// The least-used super connection of that server id and group, matched
// exactly by the parts of its key; none when no connection matches. On
// equal use the first met wins.
std::optional<SuperKey> LeastUsedSuper(const Locker<AgentPtr>& admConn, const std::string& serverId,
                                       const std::string& groupId);

// Files the super connection under its key in `admConn` and starts its
// reading task ("superReader") and keepalive on `tasks`; `ping` handles its
// control messages, `ended` runs once its reader has ended. A twin filed
// first, or a map closed by the role's stop, keeps the key: the connection
// is refused (logged) and closed, and nothing starts. The reader shares
// `admConn` (and whatever owns it) until it ends; on a failed read it logs
// the failure, closes the connection, removes it from `admConn` (only if it
// is still the one filed under its key) and stops its keepalive.
void AdmitSuper(const AgentPtr& agent, const std::shared_ptr<Locker<AgentPtr>>& admConn, util::TaskGroup& tasks,
                std::chrono::milliseconds keepAlivePeriod, net::ws::PingHandler ping, std::function<void()> ended);

}  // namespace tq::core
