// The authorisation codes the provider has issued, each under a read-write
// lock with its client, user and time of issue. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tq::api {

using Clock = std::chrono::system_clock;
using NowFn = std::function<Clock::time_point()>;

// A code may be exchanged for this long after its issue.
inline constexpr std::chrono::hours AUTH_CODE_LIFETIME{1};
// An expired code is kept this much longer, so a late exchange is told that
// it expired rather than that it was never issued; then it is removed.
inline constexpr std::chrono::hours AUTH_CODE_KEPT_EXPIRED{1};

inline constexpr int AUTH_CODE_LENGTH = 8;

// One issued authorisation code.
struct OAuth2Ops {
    std::string ClientID;
    std::string UserID;
    Clock::time_point TimeStamp;
    std::string RedirectURI;  // where the login sent the code
};

class OAuthLocker {
public:
    explicit OAuthLocker(NowFn now) : now_(std::move(now)) {}

    // Stores a new code for the client and user, sent to `redirectUri`,
    // issued now, and returns it.
    // Codes kept past their expiry are removed first, so a flood of logins
    // holds no more than the codes of the last two hours.
    std::string Issue(const std::string& clientId, const std::string& userId, const std::string& redirectUri);
    std::optional<OAuth2Ops> Get(const std::string& code) const;
    size_t Len() const;

private:
    void sweepLocked(Clock::time_point now);

    NowFn now_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, OAuth2Ops> codes_;
    std::deque<std::pair<Clock::time_point, std::string>> issued_;  // in order of issue
};

// AUTH_CODE_LENGTH letters and digits drawn from the cryptographic source: a
// code stands for a login, so it must not be guessable from earlier ones.
std::string NewAuthCode();

}  // namespace tq::api
