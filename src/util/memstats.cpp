#include "util/memstats.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include <cstddef>

// Under a sanitizer the heap is the sanitizer's own, invisible to mallinfo2;
// its runtime reports the same figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TQ_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TQ_SANITIZER_HEAP 1
#endif
#endif

#ifdef TQ_SANITIZER_HEAP
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
extern "C" size_t __sanitizer_get_free_bytes();
#endif

namespace tq::util {

namespace {

struct Heap {
    double live, held, idle;
};

Heap readHeap() {
#ifdef TQ_SANITIZER_HEAP
    return {static_cast<double>(__sanitizer_get_current_allocated_bytes()),
            static_cast<double>(__sanitizer_get_heap_size()), static_cast<double>(__sanitizer_get_free_bytes())};
#else
    struct mallinfo2 mi = mallinfo2();
    return {static_cast<double>(mi.uordblks + mi.hblkhd), static_cast<double>(mi.arena + mi.hblkhd),
            static_cast<double>(mi.fordblks)};
#endif
}

}  // namespace

MemStats ReadMemStats() {
    MemStats m;
    const Heap h = readHeap();
    m.Alloc = m.HeapAlloc = m.HeapInuse = h.live;
    m.HeapSys = h.held;
    m.HeapIdle = h.idle;
    // Address space of the whole process: what it holds from the system.
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(f, "%lu", &pages) == 1) m.Sys = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
        std::fclose(f);
    }
    return m;
}

}  // namespace tq::util
