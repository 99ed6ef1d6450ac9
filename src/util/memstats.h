// Memory figures of the process for the health output. Any thread.
#pragma once

namespace tq::util {

// Figures the platform cannot supply are 0.
struct MemStats {
    double Alloc = 0;         // bytes of live heap allocations
    double TotalAlloc = 0;    // bytes allocated since start
    double Sys = 0;           // bytes obtained from the operating system
    double Lookups = 0;
    double Mallocs = 0;
    double Frees = 0;
    double HeapAlloc = 0;
    double HeapSys = 0;
    double HeapIdle = 0;
    double HeapInuse = 0;
    double HeapReleased = 0;
    double HeapObjects = 0;
};

MemStats ReadMemStats();

}  // namespace tq::util
