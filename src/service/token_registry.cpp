/*
 * Decides whether a presented token is accepted, and for which agent. lookup() asks the store by
 * the token's SHA-256 first and the provider certificate second; the ids it finds, none for an
 * unbound token, let AcceptsFor tell an unknown token from another agent's.
 */
#include "token_registry.h"

#include "secrets.h"

namespace tq::service {

TokenRegistry::TokenRegistry(Store& store, std::shared_ptr<const util::Cert> provider, int64_t providerMinutes)
    : store_(store), provider_(std::move(provider)), providerMinutes_(providerMinutes) {}

std::optional<AgentIds> TokenRegistry::lookup(const std::string& token) const {
    if (token.empty()) return std::nullopt;
    if (auto agents = store_.LiveToken(Sha256Hex(token))) return agents;
    if (acceptsBearer(token)) return AgentIds{};
    return std::nullopt;
}

bool TokenRegistry::Accepts(const std::string& token) const { return lookup(token).has_value(); }

TokenRegistry::Verdict TokenRegistry::AcceptsFor(const std::string& token, const std::string& id) const {
    const auto agents = lookup(token);
    if (!agents) return Verdict::Unknown;
    const bool mayPose = agents->empty() ? !store_.HasOwnTokens(id) : agents->count(id) > 0;
    return mayPose ? Verdict::Accepted : Verdict::OtherAgent;
}

bool TokenRegistry::acceptsBearer(const std::string& token) const {
    if (!provider_) return false;
    auto dot = token.find('.');
    // Exactly one dot is required: "a.b" is split into "a" and "b", while "ab" and "a.b.c" are
    // refused before ValidateToken is called.
    if (dot == std::string::npos || token.find('.', dot + 1) != std::string::npos) return false;
    try {
        provider_->ValidateToken(token.substr(0, dot), token.substr(dot + 1), providerMinutes_);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tq::service
