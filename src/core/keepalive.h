// KeepAlive: the gateway side's ping every 30 s on an accepted connection,
// and the pong handler that renews a 60 s read deadline. Starts one task;
// the returned queue may be used from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "core/agent.h"
#include "util/chan.h"

namespace tq::core {

using StopQueue = std::shared_ptr<util::Chan<bool>>;

inline constexpr std::chrono::seconds KEEPALIVE_PERIOD{30};
inline constexpr std::chrono::seconds PONG_TIMEOUT{60};

// Starts the keepalive task of the agent's connection. One value put into
// the returned queue ends it; the queue has room for that value even after
// the task has ended. A failed ping closes the connection and ends the task.
StopQueue KeepAlive(const AgentPtr& agent, std::chrono::milliseconds period = KEEPALIVE_PERIOD);

}  // namespace tq::core
