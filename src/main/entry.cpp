// Program entry of the agent.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "main/driver.h"

namespace {

// Every connection and tunnel holds descriptors; the soft limit (often
// 1024) would cap a gateway far below what the host allows.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);  // a refusal leaves the soft limit as it was
}

// Tunnels run on threads of their own, which allocate little; glibc's
// default of an arena per thread (up to eight per core) costs tens of KiB of
// resident memory per session. A few arenas keep lock contention low.
// MALLOC_ARENA_MAX, when set, is left to decide.
void capMallocArenas() {
    constexpr int kArenas = 4;
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace

int main(int argc, char** argv) {
    capMallocArenas();
    raiseDescriptorLimit();
    std::vector<std::string> args(argv + 1, argv + argc);
    tq::main::Main(argc > 0 ? argv[0] : "tq-agent", args);
}
