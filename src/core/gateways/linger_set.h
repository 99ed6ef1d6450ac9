// LingerSet: upgraded connections that nothing will ever read (a refused
// data connection, an unknown kind). Each is given a linger for its peer to
// read what was sent to it, then closed, so it holds no socket for ever.
// Copies share one set. Any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "core/tunnel/wsocket.h"
#include "util/tasks.h"

namespace tq::core {

class LingerSet {
public:
    // Closes `conn` after `linger`, by a timer entry of `group`; at once
    // after CloseAll.
    void Add(const WSocketPtr& conn, util::TaskGroup& group, std::chrono::milliseconds linger) const;
    // Closes every connection lingering now, and any added later at once.
    void CloseAll() const;

private:
    struct State {
        std::mutex mu;
        std::set<WSocketPtr> conns;
        bool closed = false;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tq::core
