/*
 * Passes the accepting along a chain of tasks: whoever accepts a connection first starts a
 * successor, then serves. If no successor can be started, the same task serves and afterwards
 * loops back to accept.
 */
#include "core/agents/accept_loop.h"

#include <system_error>

#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

void AcceptLoop(const std::shared_ptr<net::Listener>& listener, const std::shared_ptr<util::TaskGroup>& tasks,
                const char* acceptName, const char* name, std::function<void(const net::ConnPtr&)> serve) {
    for (;;) {
        net::ConnPtr accepted;
        try {
            accepted = listener->accept();
        } catch (const net::NetError& e) {
            if (e.closed()) return;  // closed by Fire
            throw;
        }
        util::DbgLog(accepted->localAddr());
        bool handedOn = true;
        try {
            tasks->Start(acceptName, [listener, tasks, acceptName, name, serve] {
                AcceptLoop(listener, tasks, acceptName, name, serve);
            });
        } catch (const std::system_error&) {
            handedOn = false;  // no task to be had: this one accepts on after serving
        }
        try {
            // Failures are caught here because a task that kept the accepting must survive them to
            // reach the next accept.
            serve(accepted);
        } catch (...) {
            util::PanicRecovery(std::current_exception(), name);
        }
        if (handedOn) return;
    }
}

}  // namespace tq::core
