// KeepAlive: the gateway side's ping every 30 s on an accepted connection,
// and the pong handler that renews a 60 s read deadline. The ping is an
// entry of the timer queue, run as a task of the caller's group; the handle
// may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/tunnel/agent.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::core {

inline constexpr std::chrono::seconds KEEPALIVE_PERIOD{30};
inline constexpr std::chrono::seconds PONG_TIMEOUT{60};

// The keepalive of one connection. Copies share it; an empty handle stands
// for none.
class KeepAliveHandle {
public:
    KeepAliveHandle() = default;
    // Ends the keepalive and logs that it did; nothing when it had ended
    // already (stopped, or a ping failed).
    void Stop() const;
    bool Active() const { return state_ && state_->Timer().Active(); }

    struct State {
        std::string id, type;
        std::mutex mu;
        util::Timer timer;  // set once the entry is made
        util::Timer Timer() {
            std::lock_guard lk(mu);
            return timer;
        }
    };

private:
    friend KeepAliveHandle KeepAlive(const AgentPtr&, util::TaskGroup&, std::chrono::milliseconds);
    explicit KeepAliveHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Starts the keepalive of the agent's connection: a ping every `period` as a
// task of `group`. A failed ping closes the connection and ends it.
KeepAliveHandle KeepAlive(const AgentPtr& agent, util::TaskGroup& group,
                          std::chrono::milliseconds period = KEEPALIVE_PERIOD);

}  // namespace tq::core
