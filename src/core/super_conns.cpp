/*
 * Picks the least loaded super connection for a server and group, and runs the read loop that ends
 * in one connection's teardown.
 */
#include "core/super_conns.h"

#include "util/log.h"

namespace tq::core {

namespace {

// Exclusive ceiling of the search: the comparison is strict, so a connection whose rate has
// reached it is not picked.
constexpr int64_t kRatingBound = 999999999;

}  // namespace

std::optional<SuperKey> LeastUsedSuper(const Locker<AgentPtr>& admConn, const std::string& serverId,
                                       const std::string& groupId) {
    std::optional<SuperKey> best;
    int64_t bestRate = kRatingBound;
    for (const auto& [mapKey, agent] : admConn.Entries()) {
        SuperKey key = SuperKeyOf(*agent->Options);
        if (!key.Serves(serverId, groupId)) continue;
        const int64_t rate = agent->UsageRate.load();
        if (rate < bestRate) {
            best = std::move(key);
            bestRate = rate;
        }
    }
    return best;
}

void ReadSuperConnection(const AgentPtr& agent, Locker<AgentPtr>& admConn, const SuperKey& key,
                         const KeepAliveHandle& keepAlive) {
    try {
        // An exception from NextReader is the only way out of this loop, so the teardown below
        // follows a failed read.
        for (;;) agent->Conn->NextReader();
    } catch (const std::exception& e) {
        util::ErrLog(e);
    }
    agent->Conn->Close();
    admConn.Modify(key.MapKey(), [&](std::optional<AgentPtr>& v) {
        if (v && *v == agent) v.reset();
    });
    keepAlive.Stop();
}

}  // namespace tq::core
