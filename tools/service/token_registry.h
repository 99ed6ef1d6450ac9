// The agent tokens tq-service accepts: the configured static tokens (kept as
// SHA-256 only), the tokens its own token endpoint issued (until they
// expire), and bearer tokens signed by the configured OAuth2 provider
// certificate. A token issued for agents is held to their ids; an agent id
// that has tokens of its own is reachable by no other token. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service_settings.h"
#include "util/cert.h"

namespace tq::service {

std::string Sha256Hex(const std::string& text);
// Equal texts, compared in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);

// The agent ids a token was issued for; none: bound to no agent.
using AgentIds = std::set<std::string>;

class TokenRegistry {
public:
    // `provider` may be null: no bearer tokens are then accepted. Every id
    // in `agentTokens` and in `boundClients` counts as having tokens of its own.
    TokenRegistry(std::vector<std::string> staticSha256, const std::vector<AgentToken>& agentTokens,
                  const std::vector<ClientEntry>& boundClients, std::shared_ptr<const util::Cert> provider,
                  int64_t providerMinutes);

    bool Accepts(const std::string& token) const;

    enum class Verdict { Accepted, Unknown, OtherAgent };
    // Whether the token may be presented for the agent `id`: one issued for
    // agents only for theirs, one bound to none only for an id without
    // tokens of its own.
    Verdict AcceptsFor(const std::string& token, const std::string& id) const;

    // A new random token accepted for `lifetime`, bound to `agents` (none
    // when empty).
    std::string Issue(std::chrono::seconds lifetime, const std::vector<std::string>& agents);

private:
    struct Issued {
        std::chrono::steady_clock::time_point expiry;
        AgentIds agents;
    };
    // The ids a known token is bound to; nothing for an unknown one.
    std::optional<AgentIds> lookup(const std::string& token) const;
    bool acceptsBearer(const std::string& token) const;

    std::set<std::string> static_;
    std::map<std::string, AgentIds> bound_;  // SHA-256 -> ids
    AgentIds owners_;                        // ids with tokens of their own
    std::shared_ptr<const util::Cert> provider_;
    int64_t providerMinutes_;
    mutable std::mutex mu_;
    std::map<std::string, Issued> issued_;  // SHA-256 -> expiry and ids
};

}  // namespace tq::service
