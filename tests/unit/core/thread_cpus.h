// The calling thread's CPU set, for the relay placement tests.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace tq::core {

inline cpu_set_t ThreadCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    return set;
}

}  // namespace tq::core
