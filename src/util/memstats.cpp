#include "util/memstats.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace tq::util {

MemStats ReadMemStats() {
    MemStats m;
    struct mallinfo2 mi = mallinfo2();
    double live = static_cast<double>(mi.uordblks + mi.hblkhd);
    m.Alloc = m.HeapAlloc = m.HeapInuse = live;
    m.HeapSys = static_cast<double>(mi.arena + mi.hblkhd);
    m.HeapIdle = static_cast<double>(mi.fordblks);
    // Address space of the whole process: what it holds from the system.
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(f, "%lu", &pages) == 1) m.Sys = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
        std::fclose(f);
    }
    return m;
}

}  // namespace tq::util
