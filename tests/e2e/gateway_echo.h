// A resource for the gateway's end-to-end tests: a loopback TCP server that
// (optionally) greets each connection first, then echoes it. Tasks: the
// accept loop and one echo per connection, all of one task group, so any
// number of connections cost reused threads; the destructor closes and joins
// them. The test thread uses an instance.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "net/listener.h"
#include "util/tasks.h"

namespace tq::test {

class GatewayEcho {
public:
    explicit GatewayEcho(std::string greeting = "")
        : greeting_(std::move(greeting)), listener_(net::Listener::listen("127.0.0.1", "0")),
          tasks_(util::TaskGroup::Make("echo")) {
        tasks_->Start("accept", [this] {
            try {
                for (;;) serve(listener_->accept());
            } catch (...) {
            }
        });
    }
    ~GatewayEcho() {
        listener_->close();
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            for (const auto& c : open_) c->close();
        }
        tasks_->Join(std::chrono::seconds(10));
    }
    std::string Port() const { return listener_->port(); }

private:
    void serve(net::ConnPtr c) {
        {
            std::lock_guard lk(mu_);
            if (stopped_) return c->close();
            open_.insert(c);
        }
        tasks_->Start("echo", [this, c] {
            char buf[4096];
            try {
                if (!greeting_.empty()) c->write(greeting_.data(), greeting_.size());
                for (size_t n; (n = c->read(buf, sizeof buf)) > 0;) c->write(buf, n);
            } catch (...) {
            }
            c->close();
            std::lock_guard lk(mu_);
            open_.erase(c);
        });
    }

    const std::string greeting_;
    std::shared_ptr<net::Listener> listener_;
    std::shared_ptr<util::TaskGroup> tasks_;
    std::mutex mu_;
    std::set<net::ConnPtr> open_;
    bool stopped_ = false;
};

}  // namespace tq::test
