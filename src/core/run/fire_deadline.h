// The bounds of a stop and the deadline its waits share. A stop makes one
// deadline where it begins (the run loop's interrupt, the API's fire, a
// replaced operation, the end of the API mode) and passes it down: the
// role's Fire (a listener's stop, the calls in progress, the join of the
// role's tasks), the join of an operation's jobs and the last usage report
// each wait only for what is left, so the whole stop ends by the deadline
// however its waits fall. Used on the thread that stops.
#pragma once

#include <algorithm>
#include <chrono>

namespace tq::core {

// One role's Fire, or one front end's stop, when nothing above bounds it.
inline constexpr std::chrono::seconds FIRE_BOUND{5};
// A running role's whole stop: its Fire, the join of its jobs and its last
// usage report. What the API's fire waits for before it answers.
inline constexpr std::chrono::seconds STOP_BOUND{10};

class FireDeadline {
public:
    using Clock = std::chrono::steady_clock;

    FireDeadline() : FireDeadline(FIRE_BOUND) {}
    explicit FireDeadline(Clock::duration bound) : end_(Clock::now() + bound) {}
    explicit FireDeadline(Clock::time_point end) : end_(end) {}

    // What is left of the bound; zero once it has passed.
    std::chrono::milliseconds Left() const {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()));
    }
    Clock::time_point End() const { return end_; }

private:
    Clock::time_point end_;
};

}  // namespace tq::core
