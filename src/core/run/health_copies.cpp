/*
 * Turns live connection maps into plain records for the health output. Each function walks the
 * entries of one map and builds its rows by value, mostly through detailsOf, then overrides the
 * fields that the connection's options do not give correctly for that list. Agents are shared, not
 * cloned, so fields such as LastPong are read while their connections go on working.
 */
#include "core/run/health_copies.h"

namespace tq::core {

namespace {

// A missing agent or missing options gives a record of empty strings, so a session with only one
// end can still be listed.
ConfigDetails detailsOf(const AgentPtr& a) {
    if (!a || !a->Options) return {};
    const auto& o = *a->Options;
    return {o.Id, o.BindId, o.TargetServerId, o.GroupID};
}

}  // namespace

std::map<std::string, SessionDetails> GatewaySessionDetails(const Locker<GatewaySession>& sessions) {
    std::map<std::string, SessionDetails> out;
    for (const auto& [id, s] : sessions.Entries())
        out.emplace(id, SessionDetails{id, detailsOf(s.server), detailsOf(s.client), s.time});
    return out;
}

std::vector<SuperConns> SuperConnsList(const Locker<AgentPtr>& admConn) {
    std::vector<SuperConns> out;
    for (const auto& [key, a] : admConn.Entries()) {
        ConfigDetails d = detailsOf(a);
        // Changes only the local copy, leaving the agent's options as they are.
        d.BindID.clear();
        // A null connection gives an empty address, but the agent itself must not be null.
        out.push_back({d.ID, d, a->TimeCreated, a->Conn ? a->Conn->RemoteAddr() : "", a->LastPong.Load()});
    }
    return out;
}

std::vector<ClientPool> GatewayClientPool(const Locker<AgentPtr>& clientPool) {
    std::vector<ClientPool> out;
    for (const auto& [bindId, a] : clientPool.Entries()) {
        ConfigDetails d = detailsOf(a);
        // The map's key is the bind id reported, whatever the options say.
        d.BindID = bindId;
        out.push_back({d.ID, d, a->TimeCreated});
    }
    return out;
}

std::map<std::string, SessionDetails> GWClientSessionDetails(const Locker<GWClientSession>& sessions,
                                                             const conf::Config& own) {
    std::map<std::string, SessionDetails> out;
    for (const auto& [id, s] : sessions.Entries()) {
        // Relies on each session having both ends set, and the server end having options; nothing
        // here checks for null.
        const conf::Config& so = *s.server->Options;
        ConfigDetails server{so.Id, so.BindId, own.TargetServerId, so.GroupID};
        ConfigDetails client{s.client->Id, s.client->BindId.Get(), own.TargetServerId, so.GroupID};
        out.emplace(id, SessionDetails{id, server, client, s.time});
    }
    return out;
}

std::vector<ClientPool> GWClientClientPool(const Locker<FuseAgentPtr>& pool, const conf::Config& own) {
    std::vector<ClientPool> out;
    for (const auto& [bindId, local] : pool.Entries())
        out.push_back({own.Id, ConfigDetails{own.Id, bindId, own.TargetServerId, own.GroupID}, local->TimeCreated});
    return out;
}

std::map<std::string, SessionDetails> GWServerSessionDetails(const Locker<GWServerSession>& sessions) {
    std::map<std::string, SessionDetails> out;
    for (const auto& [id, s] : sessions.Entries()) {
        ConfigDetails client = detailsOf(s.client);
        // The agent's own BindId replaces the one detailsOf took from the options.
        if (s.client) client.BindID = s.client->BindId.Get();
        // The resource end has only an id of its own; bind id, target and group are borrowed from
        // the client, and are empty when there is no client.
        ConfigDetails server{s.server ? s.server->Id : "", client.BindID, client.TargetID, client.GroupID};
        out.emplace(id, SessionDetails{id, server, client, s.time});
    }
    return out;
}

std::vector<ClientPool> GWServerClientPool(const Locker<AgentPtr>& clientPool) {
    std::vector<ClientPool> out;
    for (const auto& [bindId, a] : clientPool.Entries()) {
        // A client with a session id already belongs to a session, so it is left out here, whereas
        // GatewayClientPool lists every entry.
        if (!a->SessionId.Get().empty()) continue;
        ConfigDetails d = detailsOf(a);
        d.BindID = bindId;
        out.push_back({d.ID, d, a->TimeCreated});
    }
    return out;
}

std::vector<ServerPool> ServerPoolList(const Locker<ServerPoolEntry>& pool) {
    std::vector<ServerPool> out;
    for (const auto& [bindId, e] : pool.Entries()) out.push_back({bindId, e.id, e.time});
    return out;
}

std::vector<ServerSConnList> ServerSConnLists(const sLocker& superList) {
    std::vector<ServerSConnList> out;
    // These entries carry their key as a field, so there is no key and value pair to unpack.
    for (const auto& e : superList.Entries()) out.push_back({e.key, e.established});
    return out;
}

}  // namespace tq::core
