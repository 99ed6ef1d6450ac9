// Work that must happen before the process ends through Exit (log.h), such
// as stopping child processes. Any thread may register; Exit runs them.
#pragma once

#include <functional>

namespace tq::util {

void AtExit(std::function<void()> fn);
// Runs the registered functions once each, the last registered first;
// a failing one is reported and the others still run.
void RunExitHooks() noexcept;

}  // namespace tq::util
