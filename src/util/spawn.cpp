#include "util/spawn.h"

#include <thread>

#include "util/panic.h"

namespace tq::util {

void spawn(std::string name, std::function<void()> fn) {
    std::thread([name = std::move(name), fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            PanicRecovery(std::current_exception(), name);
        }
    }).detach();
}

}  // namespace tq::util
