// When a server agent may dial a gateway instance again: one attempt per
// instance at a time, and a bounded back-off after attempts that made no
// connection. Any thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace tq::core {

class SuperRedial {
public:
    using Clock = std::chrono::steady_clock;

    // True when no attempt runs for `key` and its back-off has passed; the
    // attempt is then marked as running.
    bool TryStart(const std::string& key, Clock::time_point now = Clock::now());
    // The attempt for `key` ended; `connected` when it had held a super
    // connection, which makes the next round dial again at once.
    void Ended(const std::string& key, bool connected, Clock::time_point now = Clock::now());
    // The service no longer lists `key`: its failures are forgotten.
    void Forget(const std::string& key);
    bool Running(const std::string& key) const;

    // The wait after the given number of consecutive attempts without a
    // connection: none for the first two (the next round retries), then
    // doubling from 20 s up to MAX_BACKOFF. The cap keeps a gateway that
    // comes back after an outage reached within a few rounds.
    static Clock::duration Backoff(int failures);
    static constexpr std::chrono::seconds MAX_BACKOFF{30};

private:
    struct State {
        bool running = false;
        int failures = 0;
        Clock::time_point notBefore{};
    };
    mutable std::mutex mu_;
    std::map<std::string, State> m_;
};

}  // namespace tq::core
