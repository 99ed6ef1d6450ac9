// Slows down the guessing of a client secret. The provider's secret is the
// passphrase of its private key, tried at every endpoint that takes
// credentials, so all of them share one throttle. Failures count per caller
// (source address and client id, white space trimmed as the check trims
// it), so a stranger who knows the public client id delays only his own
// guesses; and checks from callers that have not signed in lately share a
// bound per second, so many addresses together still guess slowly. Any
// thread.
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
    size_t maxCallers = 4096;                       // kept in each table
    double checksPerSecond = 5;                     // overall, of callers not trusted
    double checkBurst = 20;
    std::chrono::milliseconds trustFor{86400000};   // after a sign-in
};

// Who tries a secret: the peer's address (without port) and the client id.
struct Caller {
    std::string Address;
    std::string ClientID;
};

class LoginThrottle {
public:
    explicit LoginThrottle(NowFn now, ThrottlePolicy policy = {}) : now_(std::move(now)), policy_(policy) {}

    // False while the caller must wait, or while the overall bound is
    // spent and the caller has not signed in lately nor is `vouched` for
    // (it shows a live code of a sign-in); such an attempt is refused as a
    // wrong one, without checking it, and lengthens no wait. True takes
    // one check from the overall bound (trusted or vouched callers none).
    bool Allowed(const Caller& c, bool vouched = false);
    int Failed(const Caller& c);  // the caller's failures on record
    // A sign-in with the secret (the login page, the client-credentials
    // grant): the caller's failures end and it is trusted for a while.
    // Other accepted checks (a code exchange, a token check) clear nothing:
    // a server that makes them for whoever asks must not wipe the count.
    void SignedIn(const Caller& c);
    size_t Tracked() const;  // callers on record, failing or trusted

private:
    struct Record {
        int failures = 0;
        Clock::time_point waitUntil;
    };
    bool forgotten(const Record& r, Clock::time_point now) const { return r.waitUntil + policy_.forgetAfter < now; }
    bool trustedLocked(const std::string& key, Clock::time_point now) const;
    bool takeCheckLocked(Clock::time_point now);
    void makeRoomLocked(Clock::time_point now);

    NowFn now_;
    const ThrottlePolicy policy_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Record> failing_;
    std::unordered_map<std::string, Clock::time_point> trusted_;  // until
    double checks_ = -1;                                          // left in the bound; -1: full
    Clock::time_point refilled_;
};

}  // namespace tq::api
