/*
 * Keeps a mutex-guarded stack of functions, which RunExitHooks pops and runs until none is left.
 */
#include "util/exit_hooks.h"

#include <mutex>
#include <vector>

#include "util/panic.h"

namespace tq::util {

namespace {
std::mutex mu;
std::vector<std::function<void()>>& hooks() {
    static auto* h = new std::vector<std::function<void()>>();  // outlives static destruction
    return *h;
}
}  // namespace

void AtExit(std::function<void()> fn) {
    std::lock_guard lk(mu);
    hooks().push_back(std::move(fn));
}

void RunExitHooks() noexcept {
    for (;;) {
        // Called after the lock is released, so a hook may itself call AtExit; the function it
        // adds runs next.
        std::function<void()> fn;
        {
            std::lock_guard lk(mu);
            if (hooks().empty()) return;
            fn = std::move(hooks().back());
            hooks().pop_back();
        }
        try {
            fn();
        } catch (...) {
            PanicRecovery(std::current_exception(), "util.RunExitHooks");
        }
    }
}

}  // namespace tq::util
