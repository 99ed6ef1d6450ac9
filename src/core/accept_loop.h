// The accept loop of a role's local listener, shared by the client agent and
// the gateway with built-in client. Runs on the listener's task.
#pragma once

#include <functional>
#include <memory>

#include "net/conn.h"
#include "net/listener.h"
#include "util/tasks.h"

namespace tq::core {

// Accepts until the listener is closed (by Fire), starting `serve` for each
// connection as a task named `name` of `tasks`. Other accept failures are
// thrown.
void AcceptLoop(net::Listener& listener, util::TaskGroup& tasks, const char* name,
                const std::function<void(const net::ConnPtr&)>& serve);

}  // namespace tq::core
