// The agent tokens tq-service accepts: the configured static tokens (kept as
// SHA-256 only), the tokens its own token endpoint issued (until they
// expire), and bearer tokens signed by the configured OAuth2 provider
// certificate. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/cert.h"

namespace tq::service {

std::string Sha256Hex(const std::string& text);
// Equal texts, compared in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);

class TokenRegistry {
public:
    // `provider` may be null: no bearer tokens are then accepted.
    TokenRegistry(std::vector<std::string> staticSha256, std::shared_ptr<const util::Cert> provider,
                  int64_t providerMinutes);

    bool Accepts(const std::string& token) const;
    // A new random token accepted for `lifetime`.
    std::string Issue(std::chrono::seconds lifetime);

private:
    bool acceptsBearer(const std::string& token) const;

    std::set<std::string> static_;
    std::shared_ptr<const util::Cert> provider_;
    int64_t providerMinutes_;
    mutable std::mutex mu_;
    std::map<std::string, std::chrono::steady_clock::time_point> issued_;  // SHA-256 -> expiry
};

}  // namespace tq::service
