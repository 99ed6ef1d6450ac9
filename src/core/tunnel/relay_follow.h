// Where an interactive relay direction runs by default: while the machine
// has idle CPUs and the direction carries little, its thread is held on the
// CPU where its source's packets arrive (SO_INCOMING_CPU), so that each
// message's wake-up lands on a CPU that is awake for it instead of rousing
// an idle one (on a virtual machine an idle CPU is a halted one, and waking
// it costs more than relaying the message). Along a tunnel each relay
// follows the one before it, so a session's hops gather on the CPU of the
// sender. A busy machine or a bulk direction runs unpinned, where the kernel
// puts it. Looked at about every kCheckEvery, after a chunk; undone when the
// relay ends. Off with $TQ_RELAY_CPU_FOLLOW=false, while
// TQ_RELAY_CPU_AFFINITY pins the session, and while TQ_RELAY_SPIN_MICROSECONDS
// spins (each relay then keeps a CPU of its own awake). Owned by the thread
// of the relay.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace tq::core {

class RelayCpuFollow {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kCheckEvery = std::chrono::milliseconds(100);
    // Above this a direction is bulk: its relays gain more from CPUs of
    // their own than from sharing the sender's.
    static constexpr double kBulkBytesPerSecond = 4 << 20;

    // `incomingCpu` tells the CPU of the source's last packet, or -1.
    explicit RelayCpuFollow(std::function<int()> incomingCpu, bool on);
    ~RelayCpuFollow();
    RelayCpuFollow(const RelayCpuFollow&) = delete;
    RelayCpuFollow& operator=(const RelayCpuFollow&) = delete;

    void Relayed(size_t bytes) {
        if (!on_) return;
        bytes_ += bytes;
        if (const auto now = Clock::now(); now >= next_) {
            Place(now, SpareCpus(), bytes_);
            bytes_ = 0;
        }
    }
    // Places the thread for the interval that ends at `now`, in which the
    // direction relayed `bytes`; `spare`: the machine has idle CPUs.
    void Place(Clock::time_point now, bool spare, size_t bytes);
    // The CPU the thread is held on, or -1.
    int PinnedTo() const { return pinnedTo_; }

    // Whether at least half the machine's CPU time was idle lately (from
    // /proc/stat, read at most once a second for the whole process). Any
    // thread.
    static bool SpareCpus();
    // $TQ_RELAY_CPU_FOLLOW: on unless "false" or "0", and no spin is set.
    static bool On();

private:
    void unpin();

    const std::function<int()> incomingCpu_;
    const bool on_;
    Clock::time_point since_, next_;
    size_t bytes_ = 0;
    int pinnedTo_ = -1;
    bool saved_ = false;
    cpu_set_t own_{};  // the thread's CPU set before the first pin
};

}  // namespace tq::core
