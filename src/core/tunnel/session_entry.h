// The values of the session and pool maps. Plain values: set once when the
// entry is made, then read by any thread through the map that holds them.
#pragma once

#include <string>

#include "core/tunnel/agent.h"
#include "core/tunnel/fuse_agent.h"
#include "core/tunnel/stream_intr.h"
#include "core/tunnel/wsocket.h"
#include "util/timefmt.h"

namespace tq::core {

// One session: its two ends and when it was registered. A null end is absent.
template <typename S, typename C>
struct SessionEntry {
    S server;
    C client;
    util::TimePoint time;
};

// Gateway: the server's data connection and the client connection.
using GatewaySession = SessionEntry<AgentPtr, AgentPtr>;
// Server agent: the resource connection and the data connection.
using ServerSession = SessionEntry<StreamPtr, WSocketPtr>;
// Gateway with built-in client: the server's data connection and the local connection.
using GWClientSession = SessionEntry<AgentPtr, FuseAgentPtr>;
// Gateway with built-in server: the resource stream and the client connection.
using GWServerSession = SessionEntry<FuseAgentPtr, AgentPtr>;

// A server agent's data connection waiting for its b5, by bind id.
struct ServerPoolEntry {
    std::string id;      // the client agent's Id
    WSocketPtr client;   // the data connection
    std::string bindId;
    std::string gwKey;   // the gateway instance it was dialled to
    util::TimePoint time;
};

}  // namespace tq::core
