// Copies of the gateway kinds' and the server agent's maps into health records.
// Each walks a copy of its map taken under the shared lock. Any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "conf/config.h"
#include "core/run/health_records.h"
#include "core/tunnel/locker.h"
#include "core/tunnel/session_entry.h"

namespace tq::core {

// Session id -> both ends' settings, in ascending order of session id.
std::map<std::string, SessionDetails> GatewaySessionDetails(const Locker<GatewaySession>& sessions);
// Super connections (gateway and gateway with built-in client).
std::vector<SuperConns> SuperConnsList(const Locker<AgentPtr>& admConn);
// Client connections by bind id, with or without a session.
std::vector<ClientPool> GatewayClientPool(const Locker<AgentPtr>& clientPool);
// Gateway with built-in client: the server's details as it sent them, the
// local side as the role's own (`own`), both with the role's target and the
// server's group; and every local connection, with its session or without,
// under the role's own id.
std::map<std::string, SessionDetails> GWClientSessionDetails(const Locker<GWClientSession>& sessions,
                                                             const conf::Config& own);
std::vector<ClientPool> GWClientClientPool(const Locker<FuseAgentPtr>& pool, const conf::Config& own);
// Gateway with built-in server: its sessions (the resource side named by
// the gw:server's own id) and the clients that have no session yet.
std::map<std::string, SessionDetails> GWServerSessionDetails(const Locker<GWServerSession>& sessions);
std::vector<ClientPool> GWServerClientPool(const Locker<AgentPtr>& clientPool);
// A server agent's data connections waiting for their b5.
std::vector<ServerPool> ServerPoolList(const Locker<ServerPoolEntry>& pool);
// A server agent's live super connections with the time each was made.
std::vector<ServerSConnList> ServerSConnLists(const sLocker& superList);

}  // namespace tq::core
