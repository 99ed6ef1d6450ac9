/*
 * Forwards one-shot work to the process-wide task group.
 */
#include "util/spawn.h"

#include "util/tasks.h"

namespace tq::util {

void spawn(std::string name, std::function<void()> fn) { ProcessTasks().Start(std::move(name), std::move(fn)); }

}  // namespace tq::util
