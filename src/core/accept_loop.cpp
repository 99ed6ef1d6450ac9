/*
 * Accepts connections on one task and serves each on a task of its own, so a long session does not
 * delay the next accept.
 */
#include "core/accept_loop.h"

#include "util/log.h"

namespace tq::core {

void AcceptLoop(net::Listener& listener, util::TaskGroup& tasks, const char* name,
                const std::function<void(const net::ConnPtr&)>& serve) {
    for (;;) {
        net::ConnPtr accepted;
        try {
            accepted = listener.accept();
        } catch (const net::NetError& e) {
            if (e.closed()) return;  // closed by Fire
            throw;
        }
        util::DbgLog(accepted->localAddr());
        // Captured by copy, since the task may outlast this iteration.
        tasks.Start(name, [serve, accepted] { serve(accepted); });
    }
}

}  // namespace tq::core
