// Opt-in: the relay directions of one session run on one CPU, chosen by the
// session's key from the CPUs the process may use, so each wake-up of the
// direction that carries a message lands where the other one just ran.
// On with $TQ_RELAY_CPU_AFFINITY ("true"/"1"); default off. The pin holds
// for one relay on the pooled thread that runs it and is undone after.
// Any thread; one pin belongs to the thread that made it.
#pragma once

#include <sched.h>


namespace tq::core {

class RelayCpuPin {
public:
    // Pins the calling thread when the setting is on and `sessionKey` (an
    // object both directions of the session share) is not null.
    explicit RelayCpuPin(const void* sessionKey);
    ~RelayCpuPin();
    RelayCpuPin(const RelayCpuPin&) = delete;
    RelayCpuPin& operator=(const RelayCpuPin&) = delete;

    bool Pinned() const { return pinned_; }
    // The CPU a key's relays run on, or -1 with the setting off.
    static int CpuFor(const void* sessionKey);

private:
    bool pinned_ = false;
    cpu_set_t saved_{};
};

}  // namespace tq::core
