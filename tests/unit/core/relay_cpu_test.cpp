// The relay CPU pin: off by default, one CPU per session for every
// direction when on, and the thread's own CPU set back after the relay.
#include "core/tunnel/relay_cpu.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "thread_cpus.h"

namespace tq::core {
namespace {

TEST(RelayCpuPin, PinsEachSessionToOneCpuOnlyWhenOnAndRestoresTheThread) {
    const cpu_set_t before = ThreadCpus();
    int a = 0, b = 0;
    {
        ::unsetenv("TQ_RELAY_CPU_AFFINITY");
        RelayCpuPin off(&a);
        EXPECT_FALSE(off.Pinned());
        const cpu_set_t now = ThreadCpus();
        EXPECT_TRUE(CPU_EQUAL(&before, &now));
    }
    ::setenv("TQ_RELAY_CPU_AFFINITY", "true", 1);
    EXPECT_EQ(RelayCpuPin::CpuFor(&a), RelayCpuPin::CpuFor(&a));
    EXPECT_EQ(RelayCpuPin::CpuFor(nullptr), -1);
    for (const void* key : {static_cast<const void*>(&a), static_cast<const void*>(&b)}) {
        {
            RelayCpuPin pin(key);
            ASSERT_TRUE(pin.Pinned());
            const cpu_set_t now = ThreadCpus();
            EXPECT_EQ(CPU_COUNT(&now), 1);
            EXPECT_TRUE(CPU_ISSET(RelayCpuPin::CpuFor(key), &now));
            EXPECT_TRUE(CPU_ISSET(RelayCpuPin::CpuFor(key), &before));
        }
        const cpu_set_t after = ThreadCpus();
        EXPECT_TRUE(CPU_EQUAL(&before, &after));
    }
    ::unsetenv("TQ_RELAY_CPU_AFFINITY");
}

}  // namespace
}  // namespace tq::core
