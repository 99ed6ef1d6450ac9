// Tasks: one timer entry per lingering connection, run as a task of the
// caller's group; it shares the set with CloseAll.
#include "core/gateways/linger_set.h"

#include "util/timers.h"

namespace tq::core {

void LingerSet::Add(const WSocketPtr& conn, util::TaskGroup& group, std::chrono::milliseconds linger) const {
    bool closed;
    {
        std::lock_guard lk(s_->mu);
        closed = s_->closed;
        if (!closed) s_->conns.insert(conn);
    }
    if (closed) return conn->Close();
    std::weak_ptr<State> weak = s_;
    util::After(group, linger, "lingerAndClose", [weak, conn] {
        conn->Close();
        if (auto s = weak.lock()) {
            std::lock_guard lk(s->mu);
            s->conns.erase(conn);
        }
    });
}

void LingerSet::CloseAll() const {
    std::set<WSocketPtr> open;
    {
        std::lock_guard lk(s_->mu);
        s_->closed = true;
        open.swap(s_->conns);
    }
    for (const auto& conn : open) conn->Close();
}

}  // namespace tq::core
