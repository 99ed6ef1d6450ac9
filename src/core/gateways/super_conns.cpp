/*
 * Searches and fills a shared map of super connections. AdmitSuper files a connection, then starts
 * its keepalive and a reader task, whose end undoes the filing. LeastUsedSuper returns a key and
 * not the connection, so the entry may be gone when the caller looks it up.
 */
#include "core/gateways/super_conns.h"

#include "core/tunnel/relay.h"
#include "util/log.h"

namespace tq::core {

namespace {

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
        // Strictly less: rates 4, 2, 2 pick the second entry, and a rate of 999999999 or more is
        // not picked.
        if (rate < bestRate) {
            best = std::move(key);
            bestRate = rate;
        }
    }
    return best;
}

void AdmitSuper(const AgentPtr& agent, const std::shared_ptr<Locker<AgentPtr>>& admConn, util::TaskGroup& tasks,
                std::chrono::milliseconds keepAlivePeriod, net::ws::PingHandler ping, std::function<void()> ended) {
    const conf::Config& o = *agent->Options;
    const SuperKey key = SuperKeyOf(o);
    // The duplicate check before the upgrade can race with a twin request;
    // the first one in keeps the key. A stopping role keeps none.
    if (!admConn->Insert(key.MapKey(), agent)) {
        util::ErrLog("connection reject for agent# " + o.Id + " due to a duplicate super channel.");
        agent->Conn->Close();
        return;
    }
    // Set before the reader starts, so no control message is read without its handler.
    agent->Conn->SetPingHandler(std::move(ping));
    auto keepAlive = KeepAlive(agent, tasks, keepAlivePeriod);
    tasks.Start("superReader", [admConn, agent, key, keepAlive, ended = std::move(ended)] {
        util::ErrLog(ReadUntilEnd(*agent->Conn).text);
        agent->Conn->Close();
        admConn->Modify(key.MapKey(), [&](std::optional<AgentPtr>& v) {
            // Resetting the optional removes the entry; the comparison spares another connection
            // under the same key.
            if (v && *v == agent) v.reset();
        });
        keepAlive.Stop();
        // Runs last, so the callback finds this connection out of the map and its keepalive
        // stopped.
        ended();
    });
}

}  // namespace tq::core
