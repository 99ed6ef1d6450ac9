#include "token_registry.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "util/hex.h"

namespace tq::service {

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha-256 failed");
    return util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool SameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

TokenRegistry::TokenRegistry(std::vector<std::string> staticSha256, std::shared_ptr<const util::Cert> provider,
                             int64_t providerMinutes)
    : static_(staticSha256.begin(), staticSha256.end()), provider_(std::move(provider)),
      providerMinutes_(providerMinutes) {}

bool TokenRegistry::Accepts(const std::string& token) const {
    if (token.empty()) return false;
    const std::string hash = Sha256Hex(token);
    if (static_.count(hash)) return true;
    {
        std::lock_guard lk(mu_);
        auto it = issued_.find(hash);
        if (it != issued_.end() && std::chrono::steady_clock::now() < it->second) return true;
    }
    return acceptsBearer(token);
}

bool TokenRegistry::acceptsBearer(const std::string& token) const {
    if (!provider_) return false;
    auto dot = token.find('.');
    if (dot == std::string::npos || token.find('.', dot + 1) != std::string::npos) return false;
    try {
        provider_->ValidateToken(token.substr(0, dot), token.substr(dot + 1), providerMinutes_);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string TokenRegistry::Issue(std::chrono::seconds lifetime) {
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
    std::string token = util::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    std::erase_if(issued_, [&](const auto& e) { return e.second <= now; });
    issued_[Sha256Hex(token)] = now + lifetime;
    return token;
}

}  // namespace tq::service
