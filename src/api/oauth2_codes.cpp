/*
 * Draws random authorisation codes and keeps them in a map, with a queue of issue times beside it
 * to find the old ones. Only issuing a code removes old ones, so a lookup can return an expired
 * entry and its caller must check the time.
 */
#include "api/oauth2_codes.h"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>
#include <string_view>

namespace tq::api {

std::string NewAuthCode() {
    constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    // Bytes at or above the largest multiple of 62 are drawn again, so every
    // character is equally likely.
    constexpr unsigned limit = 256 - 256 % alphabet.size();
    std::string code;
    while (code.size() < size_t(AUTH_CODE_LENGTH)) {
        unsigned char b[16];
        if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random source for the authorisation code");
        // With 62 characters the limit is 248: byte 247 gives index 61, the final '0', and 248 to
        // 255 are skipped.
        for (unsigned char c : b)
            if (c < limit && code.size() < size_t(AUTH_CODE_LENGTH)) code += alphabet[c % alphabet.size()];
    }
    return code;
}

std::string OAuthLocker::Issue(const std::string& clientId, const std::string& userId, const std::string& redirectUri) {
    const auto now = now_();
    std::unique_lock lk(mu_);
    sweepLocked(now);
    for (;;) {
        std::string code = NewAuthCode();
        // A code already in the map keeps its entry and another is drawn.
        if (!codes_.emplace(code, OAuth2Ops{clientId, userId, now, redirectUri}).second) continue;
        issued_.emplace_back(now, code);
        return code;
    }
}

void OAuthLocker::sweepLocked(Clock::time_point now) {
    // Oldest first, so the loop ends at the first entry still kept: a code issued at 10:00 goes at
    // the first issue after 12:00.
    while (!issued_.empty() && issued_.front().first + AUTH_CODE_LIFETIME + AUTH_CODE_KEPT_EXPIRED < now) {
        codes_.erase(issued_.front().second);
        issued_.pop_front();
    }
}

std::optional<OAuth2Ops> OAuthLocker::Get(const std::string& code) const {
    std::shared_lock lk(mu_);
    auto it = codes_.find(code);
    if (it == codes_.end()) return std::nullopt;
    return it->second;
}

size_t OAuthLocker::Len() const {
    std::shared_lock lk(mu_);
    return codes_.size();
}

}  // namespace tq::api
