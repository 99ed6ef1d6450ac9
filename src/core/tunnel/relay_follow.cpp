#include "core/tunnel/relay_follow.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "net/read_spin.h"

namespace tq::core {

namespace {

// The idle and the total CPU time of the machine so far, from /proc/stat's
// first line; false when it cannot be read.
bool cpuTimes(unsigned long long& idle, unsigned long long& total) {
    FILE* f = std::fopen("/proc/stat", "re");
    if (!f) return false;
    unsigned long long v[8] = {};
    const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                              &v[5], &v[6], &v[7]);
    std::fclose(f);
    if (n < 5) return false;
    idle = v[3] + v[4];  // idle, iowait
    total = 0;
    for (unsigned long long x : v) total += x;
    return true;
}

}  // namespace

bool RelayCpuFollow::On() {
    // A relay that spins keeps its CPU busy after each message, the very CPU
    // the next hop would be held on.
    if (net::ReadSpinMicroseconds() > 0) return false;
    const char* v = std::getenv("TQ_RELAY_CPU_FOLLOW");
    const std::string s = v ? v : "";
    return !(s == "false" || s == "FALSE" || s == "False" || s == "0");
}

bool RelayCpuFollow::SpareCpus() {
    static std::mutex mu;
    static Clock::time_point at;
    static unsigned long long idle0 = 0, total0 = 0;
    static bool spare = false;
    std::lock_guard lk(mu);
    const auto now = Clock::now();
    if (total0 != 0 && now - at < std::chrono::seconds(1)) return spare;
    unsigned long long idle = 0, total = 0;
    if (!cpuTimes(idle, total)) return spare = false;
    // The first look has only the times since boot to go by.
    const unsigned long long di = total0 ? idle - idle0 : idle, dt = total0 ? total - total0 : total;
    spare = dt > 0 && 2 * di >= dt;
    idle0 = idle;
    total0 = total;
    at = now;
    return spare;
}

RelayCpuFollow::RelayCpuFollow(std::function<int()> incomingCpu, bool on)
    : incomingCpu_(std::move(incomingCpu)), on_(on), since_(Clock::now()), next_(since_ + kCheckEvery) {}

RelayCpuFollow::~RelayCpuFollow() { unpin(); }

void RelayCpuFollow::Place(Clock::time_point now, bool spare, size_t bytes) {
    const double seconds = std::chrono::duration<double>(now - since_).count();
    const bool bulk = static_cast<double>(bytes) > kBulkBytesPerSecond * seconds;
    since_ = now;
    next_ = now + kCheckEvery;
    const int cpu = spare && !bulk ? incomingCpu_() : -1;
    if (cpu < 0 || cpu >= CPU_SETSIZE) return unpin();
    if (cpu == pinnedTo_) return;
    if (!saved_) {
        if (pthread_getaffinity_np(pthread_self(), sizeof own_, &own_) != 0) return;
        saved_ = true;
    }
    if (!CPU_ISSET(cpu, &own_)) return unpin();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) pinnedTo_ = cpu;
}

void RelayCpuFollow::unpin() {
    if (pinnedTo_ < 0) return;
    pthread_setaffinity_np(pthread_self(), sizeof own_, &own_);
    pinnedTo_ = -1;
}

}  // namespace tq::core
