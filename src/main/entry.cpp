// Program entry of the agent.
#include <sys/resource.h>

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

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    std::vector<std::string> args(argv + 1, argv + argc);
    tq::main::Main(argc > 0 ? argv[0] : "tq-agent", args);
}
