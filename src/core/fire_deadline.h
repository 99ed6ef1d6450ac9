// The one bound of a role's stop and the deadline every wait of a Fire
// shares (a listener's stop, the calls in progress, the join of the role's
// tasks), so the whole stop stays within FIRE_BOUND however its waits fall.
// Used on the thread that fires.
#pragma once

#include <algorithm>
#include <chrono>

namespace tq::core {

inline constexpr std::chrono::seconds FIRE_BOUND{5};

class FireDeadline {
public:
    FireDeadline() : end_(std::chrono::steady_clock::now() + FIRE_BOUND) {}
    // What is left of the bound; zero once it has passed.
    std::chrono::milliseconds Left() const {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()));
    }

private:
    std::chrono::steady_clock::time_point end_;
};

}  // namespace tq::core
