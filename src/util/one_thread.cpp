/*
 * Claims an atomic owner id on entry and gives it back on exit, aborting the process when another
 * thread holds it.
 */
#include "util/one_thread.h"

#include <cstdio>
#include <cstdlib>

namespace tq::util {

OneThread::Use::Use(OneThread& t) : t_(t), outer_(false) {
    const auto me = std::this_thread::get_id();
    std::thread::id none{};
    if (t_.inside_.compare_exchange_strong(none, me, std::memory_order_acquire)) {
        outer_ = true;
        return;
    }
    // The failed exchange has put the holder's id in none.
    if (none == me) return;
    std::fprintf(stderr, "thread contract broken: two threads use %s at once\n", t_.what_);
    std::abort();
}

OneThread::Use::~Use() {
    if (outer_) t_.inside_.store(std::thread::id{}, std::memory_order_release);
}

}  // namespace tq::util
