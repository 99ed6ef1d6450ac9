// The accept loop of a role's local listener, shared by the client agent and
// the gateway with built-in client. The accepting moves from task to task of
// the role's group: the task that accepted a connection serves it.
#pragma once

#include <functional>
#include <memory>

#include "net/conn.h"
#include "net/listener.h"
#include "util/tasks.h"

namespace tq::core {

// Accepts until the listener is closed (by Fire). Each connection is served
// by `serve` on the task that accepted it, once the accepting has gone on
// to a new task of `tasks` named `acceptName` (the name of the caller's own
// task), so that no connection waits for a task to start. A failure of
// `serve` is logged under `name`; other accept failures are thrown.
void AcceptLoop(const std::shared_ptr<net::Listener>& listener, const std::shared_ptr<util::TaskGroup>& tasks,
                const char* acceptName, const char* name, std::function<void(const net::ConnPtr&)> serve);

}  // namespace tq::core
