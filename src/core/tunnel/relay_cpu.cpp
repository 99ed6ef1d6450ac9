/*
 * Ties the calling thread to one CPU for the life of a RelayCpuPin. The CPU is computed from the
 * key's address alone, so two directions with the same key agree on it without sharing any state.
 * The constructor saves the thread's CPU mask and the destructor puts it back.
 */
#include "core/tunnel/relay_cpu.h"

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "util/build_settings.h"

namespace tq::core {

namespace {

// The CPUs the process was allowed at its first relay.
const std::vector<int>& relayCpus() {
    static const std::vector<int> cpus = [] {
        std::vector<int> out;
        cpu_set_t set;
        CPU_ZERO(&set);
        // On failure the list stays empty for the life of the process, and CpuFor answers -1.
        if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) out.push_back(c);
        return out;
    }();
    return cpus;
}

}  // namespace

int RelayCpuPin::CpuFor(const void* sessionKey) {
    if (!sessionKey || !util::RelayCpuAffinity()) return -1;
    const auto& cpus = relayCpus();
    if (cpus.empty()) return -1;
    // Heap addresses differ in their middle bits; mixed, they spread evenly.
    const uint64_t mixed = (reinterpret_cast<uintptr_t>(sessionKey) >> 4) * 0x9E3779B97F4A7C15ULL;
    // The upper half of the product is used since more of the address's bits reach it. With CPUs
    // 0, 2, 4, 6 an upper half of 10 gives index 2, CPU 4.
    return cpus[(mixed >> 32) % cpus.size()];
}

RelayCpuPin::RelayCpuPin(const void* sessionKey) {
    const int cpu = CpuFor(sessionKey);
    // Without the saved mask the pin could not be undone, so none is made.
    if (cpu < 0 || pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

RelayCpuPin::~RelayCpuPin() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
}

}  // namespace tq::core
