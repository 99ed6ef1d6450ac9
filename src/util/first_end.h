// FirstEnd: of several ends of one thing (two relay directions, a teardown,
// Fire), the first one decides, once; the others learn that they came late.
// What the winner takes, or what may only happen before the end, can run
// inside the decision, so nothing slips between the two. Any thread.
#pragma once

#include <mutex>

namespace tq::util {

class FirstEnd {
public:
    // True for the one caller that ends first.
    bool Take() {
        return Take([] {});
    }
    // As Take; the winner runs `f` inside the decision.
    template <typename F>
    bool Take(F&& f) {
        std::lock_guard lk(mu_);
        if (taken_) return false;
        taken_ = true;
        f();
        return true;
    }
    // Runs `f` inside the decision unless the end has come; false when it had.
    template <typename F>
    bool UnlessTaken(F&& f) {
        std::lock_guard lk(mu_);
        if (taken_) return false;
        f();
        return true;
    }
    bool Taken() const {
        std::lock_guard lk(mu_);
        return taken_;
    }

private:
    mutable std::mutex mu_;
    bool taken_ = false;
};

}  // namespace tq::util
