// Tasks (of the role's group): per b4 the data connection's dial on the
// message's task, and the pool sweeps (a timer entry) that the first one
// starts; per b5 the set-up on the message's task, which waits for its data
// connection, dials the resource, sends the b7 and then relays (one
// direction on a new task, the other on itself). They meet at the pool map,
// and the filings wake the waiting b5s.
#include <chrono>
#include <stdexcept>

#include "conf/service_calls.h"
#include "core/agents/resource_dial.h"
#include "core/server_agent/server_agent.h"
#include "core/tunnel/upgrade_headers.h"
#include "core/tunnel/ws_endpoints.h"
#include "net/ws/frame.h"
#include "util/host_addrs.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

namespace {

// The message as Go prints a map of texts: map[a1:b4 a2:...].
std::string messageText(const ControlMessage& msg) {
    std::string s = "map[";
    for (const auto& [k, v] : msg.m) s += (s.size() > 4 ? " " : "") + k + ":" + v;
    return s + "]";
}

// The gateway list as Go prints a map of records: map[key:{field ...} ...].
std::string gatewayListText(const std::vector<std::pair<std::string, schema::GatewayInfo>>& list) {
    std::string s = "map[";
    for (const auto& [k, g] : list) {
        if (s.size() > 4) s += ' ';
        s += util::JoinValues(k + ":{" + g.GatewayID, g.Zone, g.ReferenceID, g.TimeCreated, g.Active, g.CFRoutingURL,
                          g.CFURL + "}");
    }
    return s + "]";
}

}  // namespace

void Server::addServerInst(const ControlMessage& msg, const std::string& opType) {
    const std::string bindId = msg.Get("a2"), clientId = msg.Get("a4"), gwKey = msg.Get("a5");
    conf::Config dial = *_conf;
    dial.ClientType = "server";
    dial.BindId = bindId;
    dial.Ip = util::GetCurrentIPAddrs();
    dial.OperationType = opType;
    const auto listed = _gateway_list.Entries();
    std::vector<std::string> known;
    for (const auto& [key, info] : listed) known.push_back(key);
    util::DbgLog(messageText(msg), gatewayListText(listed), "\"gwKey\"", gwKey);
    util::DbgLog(known);
    if (!_gateway_list.Has(gwKey)) throw std::runtime_error("no gateway info found in the list.");
    const net::Header headers = DialHeaders(dial, DialKind::Data, gwKey);
    auto data = TunnelSocket(AgentDialer(conf::DialProxy(_conf), tasks_->StopToken()).Dial(_conf->GatewayHost.String(), headers).first,
                             _conf->CompressionLevel);
    filePoolEntry(ServerPoolEntry{clientId, data, bindId, gwKey, std::chrono::system_clock::now()});
    util::InfoLog("server has been successfully created for clientId#" + clientId + " with bindId#" + bindId);
    startPoolSweeper();
}

void Server::filePoolEntry(ServerPoolEntry entry) {
    const std::string bindId = entry.bindId;
    const WSocketPtr client = entry.client;
    // Fire closed the pool before this one came: nothing would close it.
    if (!_poolLocker.Set(bindId, std::move(entry))) {
        if (client) client->Close();
        return;
    }
    poolChanged_.Notify();
}

// A data connection that no b5 claims (after a b6, or a b5 that never came)
// would stay open for ever: the sweeps close those that have waited longer
// than the bound.
void Server::startPoolSweeper() {
    std::call_once(sweeperStarted_, [this] {
        std::weak_ptr<Server> weak = weak_from_this();
        util::Every(*tasks_, poolWaitBound_ / 4, "poolSweeper", [weak] {
            if (auto self = weak.lock()) self->sweepPool();
        });
    });
}

void Server::sweepPool() {
    const auto now = std::chrono::system_clock::now();
    for (const auto& [bindId, entry] : _poolLocker.Entries()) {
        if (now - entry.time < poolWaitBound_) continue;
        bool expired = false;
        _poolLocker.Modify(bindId, [&, &e = entry](std::optional<ServerPoolEntry>& v) {
            if (v && v->client == e.client) {
                v.reset();
                expired = true;
            }
        });
        if (!expired) continue;
        if (entry.client) entry.client->Close();
        util::InfoLog("data connection with bindId#" + bindId + " was not claimed by a session and has been closed.");
    }
}

void Server::sessionSetup(ControlMessage msg, const std::function<bool()>& superAlive) {
    const B5Fields f = SplitB5(msg.Get("a6"));
    util::InfoLog("gateway connection{host=" + _conf->GatewayHost.String() + ", session=" + f.SessionId +
                  ",gatewayId=" + f.GatewayID + "} established for client# " + f.ClientId + " with bindId#" +
                  f.BindId + ", to VLAN address: " + f.ResourceAddress + " if -vln is enabled.");
    msg.Set("a3", f.SessionId);
    msg.Set("a4", f.ClientId);
    msg.Set("a2", f.BindId);
    msg.Set("a5", f.GatewayID);
    msg.Set("a7", f.ResourceAddress);
    auto entry = xfetchPendingCSocketInPool(f.ClientId, f.BindId, [&] { return !fired_ && superAlive(); });
    const std::string notArrived = "no data connection arrived in the pool for bindId: " + f.BindId;
    if (!entry) throw std::runtime_error(notArrived);
    auto super = _super_list.Get(entry->gwKey);
    if (!super) throw std::runtime_error("super conn not found for gateway:" + entry->gwKey);
    auto data = entry->client;
    if (!data) throw std::runtime_error(notArrived);
    auto resource = addResourceInst(msg);
    if (!resource) {
        data->Close();
        _poolLocker.Delete(f.BindId);
        throw std::runtime_error("failed to add resource for bindId: " + f.BindId +
                                 ". the client connection has been removed from the pool.");
    }
    if (!_session.Set(f.SessionId, ServerSession{resource, data, std::chrono::system_clock::now()})) {
        // Fire closed the sessions before this one came: its pipe ends at once.
        resource->Close();
        data->Close();
    }
    _poolLocker.Delete(f.BindId);
    util::InfoLog("session#", f.SessionId, "created. client has been picked from the pool. Beginning two-way piping.");
    // The b7 goes before the relays start: nothing of theirs delays it.
    try {
        (*super)->WriteMessage(net::ws::PingMessage, ctl::B7(f.SessionId, f.BindId));
    } catch (const std::exception&) {
        // The gateway notices the lost super connection by itself.
    }
    util::InfoLog("connection has been picked up and removed from the pool with bindId#" + f.BindId);
    xpipeTwoWay(data, resource, f.SessionId, f.BindId);
}

std::optional<ServerPoolEntry> Server::xfetchPendingCSocketInPool(const std::string& clientId,
                                                                  const std::string& bindId,
                                                                  const std::function<bool()>& stillWanted) {
    try {
        const auto end = PoolSignal::Clock::now() + poolWaitBound_;
        for (;;) {
            // Taken before the look: a filing after it ends the wait below at once.
            const uint64_t seen = poolChanged_.Seen();
            auto entry = _poolLocker.Get(bindId);
            if (entry && entry->id == clientId) {
                util::InfoLog("websocket is found in the pool for clientId#" + clientId);
                return entry;
            }
            if (!stillWanted() || PoolSignal::Clock::now() >= end) return std::nullopt;
            poolChanged_.WaitPast(seen, end);
        }
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "xfetchPendingCSocketInPool");
        util::ErrLog("exception taken place for cid#" + clientId + ", bid#" + bindId);
        return std::nullopt;
    }
}

StreamPtr Server::addResourceInst(const ControlMessage& msg) {
    const std::string address = _conf->VLAN ? msg.Get("a7") : _conf->ResourceHost + ":" + _conf->ResourcePorts;
    return DialResource(address, msg.Get("a4"), msg.Get("a2"), tasks_->StopToken());
}

}  // namespace tq::core
