/*
 * Decides whether a token is known and for which agents it may be used. Accepts and AcceptsFor
 * both rest on lookup, which tries the configured hashes, then the issued tokens, then the
 * provider's signature. Only issued_ changes after construction, so it alone needs the mutex.
 */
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
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
    // Hex digests must also agree in letter case.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

TokenRegistry::TokenRegistry(std::vector<std::string> staticSha256, const std::vector<AgentToken>& agentTokens,
                             const std::vector<ClientEntry>& boundClients, std::shared_ptr<const util::Cert> provider,
                             int64_t providerMinutes)
    : static_(staticSha256.begin(), staticSha256.end()), provider_(std::move(provider)),
      providerMinutes_(providerMinutes) {
    for (const auto& t : agentTokens) {
        // A hash configured twice gets the union of both id lists.
        bound_[t.Sha256].insert(t.Ids.begin(), t.Ids.end());
        owners_.insert(t.Ids.begin(), t.Ids.end());
    }
    for (const auto& c : boundClients) owners_.insert(c.Agents.begin(), c.Agents.end());
}

// No value means an unknown token, an empty set a known one bound to no agent. Bound hashes are
// tried before static ones, so a token in both stays held to its ids.
std::optional<AgentIds> TokenRegistry::lookup(const std::string& token) const {
    if (token.empty()) return std::nullopt;
    const std::string hash = Sha256Hex(token);
    if (auto it = bound_.find(hash); it != bound_.end()) return it->second;
    if (static_.count(hash)) return AgentIds{};
    {
        // The inner block releases the mutex before the signature check below.
        std::lock_guard lk(mu_);
        auto it = issued_.find(hash);
        if (it != issued_.end() && std::chrono::steady_clock::now() < it->second.expiry) return it->second.agents;
    }
    if (acceptsBearer(token)) return AgentIds{};
    return std::nullopt;
}

bool TokenRegistry::Accepts(const std::string& token) const { return lookup(token).has_value(); }

TokenRegistry::Verdict TokenRegistry::AcceptsFor(const std::string& token, const std::string& id) const {
    const auto agents = lookup(token);
    if (!agents) return Verdict::Unknown;
    // If a1 is owned and a2 is not, an unbound token passes for a2 but not a1, and a token bound
    // to {a1} passes for a1 only.
    const bool mayPose = agents->empty() ? !owners_.count(id) : agents->count(id) > 0;
    return mayPose ? Verdict::Accepted : Verdict::OtherAgent;
}

bool TokenRegistry::acceptsBearer(const std::string& token) const {
    if (!provider_) return false;
    auto dot = token.find('.');
    // Exactly one dot is required: "p.s" splits into "p" and "s", while "ps" and "p.s.x" are
    // turned down.
    if (dot == std::string::npos || token.find('.', dot + 1) != std::string::npos) return false;
    try {
        provider_->ValidateToken(token.substr(0, dot), token.substr(dot + 1), providerMinutes_);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string TokenRegistry::Issue(std::chrono::seconds lifetime, const std::vector<std::string>& agents) {
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
    std::string token = util::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    // Issuing is also when expired entries are dropped, which bounds the map's growth. The <=
    // agrees with lookup, where a token is already refused at its expiry instant.
    std::erase_if(issued_, [&](const auto& e) { return e.second.expiry <= now; });
    issued_[Sha256Hex(token)] = Issued{now + lifetime, AgentIds(agents.begin(), agents.end())};
    return token;
}

}  // namespace tq::service
