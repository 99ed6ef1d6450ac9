// Slows down the guessing of a client secret. The provider's secret is the
// passphrase of its private key, tried at every endpoint that takes
// credentials, so all of them share one throttle keyed by the client id
// (white space trimmed, as the check itself trims it). Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/oauth2_codes.h"

namespace tq::api {

struct ThrottlePolicy {
    int freeFailures = 3;                          // failures before any wait
    std::chrono::milliseconds firstWait{1000};     // doubled by each further failure
    std::chrono::milliseconds longestWait{300000};
    std::chrono::milliseconds forgetAfter{900000};  // quiet time after the wait
    size_t maxClients = 4096;
};

class LoginThrottle {
public:
    explicit LoginThrottle(NowFn now, ThrottlePolicy policy = {}) : now_(std::move(now)), policy_(policy) {}

    // False while the client id must wait; such an attempt is refused as a
    // wrong one, without checking it, and does not lengthen the wait.
    bool Allowed(const std::string& clientId);
    void Failed(const std::string& clientId);
    void Succeeded(const std::string& clientId);
    size_t Tracked() const;

private:
    struct Record {
        int failures = 0;
        Clock::time_point waitUntil;
    };
    bool forgotten(const Record& r, Clock::time_point now) const { return r.waitUntil + policy_.forgetAfter < now; }
    void makeRoomLocked(Clock::time_point now);

    NowFn now_;
    const ThrottlePolicy policy_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Record> clients_;
};

}  // namespace tq::api
