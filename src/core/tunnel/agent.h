// Agent: one WebSocket connection a gateway role accepted, with the settings
// its agent sent. Shared by the connection's tasks, the maps and the health
// output: fields set at creation are read-only, the others are atomic or
// guarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "conf/config.h"
#include "core/tunnel/atomic_time.h"
#include "core/tunnel/wsocket.h"
#include "util/timefmt.h"

namespace tq::core {

class SessionHandOver;

struct Agent {
    std::string Id;
    WSocketPtr Conn;
    std::shared_ptr<conf::Config> Options;
    // Client connections only: where the client's messages go, held until
    // the admission of the server's data connection pairs the session.
    std::shared_ptr<SessionHandOver> HandOver;
    conf::GuardedText SessionId;  // fused roles
    conf::GuardedText BindId;     // fused roles
    util::TimePoint TimeCreated;
    std::atomic<int64_t> UsageRate{0};  // super connections: clients routed through it
    AtomicTime LastPong;                // unset until the first pong

    Agent(std::string id, WSocketPtr conn, std::shared_ptr<conf::Config> options,
          util::TimePoint created = std::chrono::system_clock::now())
        : Id(std::move(id)), Conn(std::move(conn)), Options(std::move(options)), TimeCreated(created) {}
};

using AgentPtr = std::shared_ptr<Agent>;

}  // namespace tq::core
