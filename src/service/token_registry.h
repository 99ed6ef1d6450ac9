// The agent tokens tq-service accepts: those of the store (its own tokens,
// neither revoked nor expired, and the tokens issued to OAuth clients that
// still exist, until they expire) and bearer tokens signed by the
// configured OAuth2 provider certificate. A token issued for agents is held
// to their ids; an agent id that has tokens of its own is reachable by no
// other token. Nothing is cached: a revocation counts at the next call of
// every instance on the store. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store.h"
#include "util/cert.h"

namespace tq::service {

class TokenRegistry {
public:
    // `provider` may be null: no bearer tokens are then accepted.
    TokenRegistry(Store& store, std::shared_ptr<const util::Cert> provider, int64_t providerMinutes);

    // These throw sql::Error when the store cannot be asked.
    bool Accepts(const std::string& token) const;

    enum class Verdict { Accepted, Unknown, OtherAgent };
    // Whether the token may be presented for the agent `id`: one issued for
    // agents only for theirs, one bound to none only for an id without
    // tokens of its own.
    Verdict AcceptsFor(const std::string& token, const std::string& id) const;

private:
    // The ids a known token is bound to; nothing for an unknown one.
    std::optional<AgentIds> lookup(const std::string& token) const;
    bool acceptsBearer(const std::string& token) const;

    Store& store_;
    std::shared_ptr<const util::Cert> provider_;
    int64_t providerMinutes_;
};

}  // namespace tq::service
