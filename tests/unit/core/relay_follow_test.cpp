// Where an interactive relay direction runs: on the CPU of its source's
// packets while the machine has spare CPUs and the direction is not bulk,
// unpinned otherwise, and the thread's own CPU set back at the end.
#include "core/tunnel/relay_follow.h"

#include <gtest/gtest.h>

#include <vector>

#include "thread_cpus.h"

namespace tq::core {
namespace {

// The list comes out in ascending order, so front() is the lowest CPU in the mask and back() the
// highest.
std::vector<int> cpusOf(const cpu_set_t& set) {
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

TEST(RelayCpuFollow, HoldsAQuietDirectionOnItsSourcesCpuOnlyWhileCpusAreSpare) {
    const cpu_set_t before = ThreadCpus();
    const std::vector<int> mine = cpusOf(before);
    ASSERT_FALSE(mine.empty());
    // Ends on the lowest CPU number missing from the mask: 4 for {0,1,2,3}, 0 for {2,3}.
    int outside = 0;
    while (CPU_ISSET(outside, &before)) ++outside;
    // With a one-CPU mask both are the same, and the step where the source moves then expects no
    // change.
    const int first = mine.front(), last = mine.back();
    constexpr size_t kQuiet = 100, kBulk = size_t{1} << 30;  // bytes in a second or so
    struct Step {
        const char* what;
        int incoming;
        bool spare;
        size_t bytes;
        int pinnedTo;
    };
    const Step steps[] = {
        {"quiet, spare CPUs: on the source's CPU", first, true, kQuiet, first},
        {"the source moved: after it", last, true, kQuiet, last},
        {"bulk: unpinned", last, true, kBulk, -1},
        {"quiet again", first, true, kQuiet, first},
        {"a busy machine: unpinned", first, false, kQuiet, -1},
        {"source's CPU unknown", -1, true, kQuiet, -1},
        {"a CPU the thread may not use", outside, true, kQuiet, -1},
        {"back on", last, true, kQuiet, last},
    };
    {
        // Captured by reference below, so each step changes what the source reports without
        // building a new follower.
        int incoming = -1;
        RelayCpuFollow follow([&] { return incoming; }, true);
        auto t = RelayCpuFollow::Clock::now();
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            incoming = s.incoming;
            // The time is handed to Place, so a second passes per step without sleeping.
            t += std::chrono::seconds(1);
            follow.Place(t, s.spare, s.bytes);
            EXPECT_EQ(follow.PinnedTo(), s.pinnedTo);
            const cpu_set_t now = ThreadCpus();
            // Unpinned means the whole starting mask is back, not just a wider one.
            if (s.pinnedTo < 0) {
                EXPECT_TRUE(CPU_EQUAL(&now, &before));
            } else {
                EXPECT_EQ(CPU_COUNT(&now), 1);
                EXPECT_TRUE(CPU_ISSET(s.pinnedTo, &now));
            }
        }
    }
    // The last step leaves the thread pinned, so only the end of the follower's scope can have
    // restored the mask.
    const cpu_set_t after = ThreadCpus();
    EXPECT_TRUE(CPU_EQUAL(&after, &before));
}

TEST(RelayCpuFollow, OnUnlessSwitchedOff) {
    // On() has to look at the environment on each call, since the value changes within one
    // process. A variable set to the empty string counts as on.
    for (const char* v : {"", "true", "1", "yes"}) {
        ::setenv("TQ_RELAY_CPU_FOLLOW", v, 1);
        EXPECT_TRUE(RelayCpuFollow::On()) << v;
    }
    for (const char* v : {"false", "0", "FALSE"}) {
        ::setenv("TQ_RELAY_CPU_FOLLOW", v, 1);
        EXPECT_FALSE(RelayCpuFollow::On()) << v;
    }
    ::unsetenv("TQ_RELAY_CPU_FOLLOW");
    EXPECT_TRUE(RelayCpuFollow::On());
}

}  // namespace
}  // namespace tq::core
