/*
 * Copies the settings into the store: plain token hashes with an empty id list, agent tokens with
 * their ids, then agents and clients.
 */
#include "seed.h"

namespace tq::service {

void ApplySettings(Store& store, const ServiceSettings& s) {
    for (const auto& hash : s.TokenSha256) store.SeedToken(hash, {});
    for (const auto& t : s.AgentTokens) store.SeedToken(t.Sha256, t.Ids);
    for (const auto& a : s.Agents) store.AddAgent(a.Id, a.Groups);
    for (const auto& c : s.Clients) store.PutClient(c.Id, c.SecretSha256, c.Agents);
}

}  // namespace tq::service
