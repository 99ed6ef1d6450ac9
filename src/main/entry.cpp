// Program entry of the agent.
#include <string>
#include <vector>

#include "main/driver.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    tq::main::Main(argc > 0 ? argv[0] : "tq-agent", args);
}
