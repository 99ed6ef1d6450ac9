// spawn: start a task of the process group (util/tasks.h).
// it through PanicRecovery, so a fault ends only that task.
#pragma once

#include <functional>
#include <string>

namespace tq::util {

// `name` is what the failure report names as the catching function.
void spawn(std::string name, std::function<void()> fn);

}  // namespace tq::util
