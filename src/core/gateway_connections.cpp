// The three kinds of admitted connection. Runs on the HTTP connection's
// thread and starts, per super connection, the super reader task and its
// keepalive; per client, the piping task; per paired data connection, the
// server piping task. Connections nothing will read get a linger task.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/conn_counter.h"
#include "core/control_message.h"
#include "core/gateway.h"
#include "core/keepalive.h"
#include "core/keys.h"
#include "util/log.h"
#include "util/rand.h"
#include "util/spawn.h"

namespace tq::core {

namespace {

constexpr int kIdLength = 10;

}  // namespace

void Gateway::serveUpgraded(const AgentPtr& agent) {
    const std::string& type = agent->Options->ClientType;
    if (type == "admin") admitAdmin(agent);
    else if (type == "client") admitClient(agent);
    else if (type == "server") admitServer(agent);
    else lingerAndClose(agent->Conn);
}

void Gateway::admitAdmin(const AgentPtr& agent) {
    const conf::Config& o = *agent->Options;
    const std::string key = SuperKey(o.Id, o.ReferenceID, o.GroupID);
    // The duplicate check before the upgrade can race with a twin request;
    // the first one in keeps the key.
    if (!_adm_conn.Insert(key, agent)) {
        util::ErrLog("connection reject for agent# " + o.Id + " due to a duplicate super channel.");
        agent->Conn->Close();
        return;
    }
    std::weak_ptr<Gateway> weak = weak_from_this();
    agent->Conn->SetPingHandler([weak](const std::string& payload) {
        if (auto self = weak.lock()) self->adminPingHandler(payload);
    });
    superReader(agent, key);
}

void Gateway::superReader(const AgentPtr& agent, const std::string& superKey) {
    auto stop = KeepAlive(agent);
    auto self = shared_from_this();
    util::spawn("superReader", [self, agent, superKey, stop] {
        try {
            for (;;) agent->Conn->NextReader();
        } catch (const std::exception& e) {
            util::ErrLog(e);
        }
        agent->Conn->Close();
        self->_adm_conn.Modify(superKey, [&](std::optional<AgentPtr>& v) {
            if (v && *v == agent) v.reset();
        });
        stop->trySend(true);
        util::InfoLog("support connection for Server Agent Id#" + agent->Options->Id + " has been deleted.");
    });
}

void Gateway::admitClient(const AgentPtr& agent) {
    CountConnection();
    agent->Conn->SetPingHandler(clientPingHandler());
    agent->SessionIdChan = std::make_shared<util::Chan<std::string>>();
    std::string bindId = util::RandStringRunes(kIdLength);
    while (!_client_pool.Insert(bindId, agent)) bindId = util::RandStringRunes(kIdLength);
    auto self = shared_from_this();
    util::spawn("ClientPiping", [self, agent, bindId] { self->ClientPiping(agent, bindId); });
    sendControl(agent->Conn, ctl::B1(bindId));
}

void Gateway::admitServer(const AgentPtr& agent) {
    CountConnection();
    const conf::Config& o = *agent->Options;
    util::InfoLog("received server# " + o.Id + " request");
    if (o.BindId.empty()) throw std::runtime_error("server tried connecting without a bindId.");
    auto super = _adm_conn.Get(SuperKey(o.Id, o.ReferenceID, o.GroupID));
    if (!super) throw std::runtime_error("super connection does not exist. server#" + o.Id);
    auto client = _client_pool.Get(o.BindId);
    std::string sessionId;
    if (client) {
        sessionId = registerSession(agent, *client);
        // Handed over before b5 goes out, so that the client's first message
        // after its b3 finds the server side. A client that is gone (or was
        // paired already) takes no second session.
        if (!(*client)->SessionIdChan->trySend(sessionId)) {
            _session.Delete(sessionId);
            client.reset();
        }
    }
    if (!client) {
        sendControl((*super)->Conn, ctl::B6(o.BindId, GatewayKey(_conf->GatewayID, _conf->ReferenceID)));
        lingerAndClose(agent->Conn);
        return;
    }
    util::InfoLog("piping server# " + o.Id + " request");
    auto self = shared_from_this();
    util::spawn("ServerPiping", [self, agent, c = *client, sessionId, bindId = o.BindId] {
        self->ServerPiping(agent, c, sessionId, bindId);
    });
    const conf::Config& co = *(*client)->Options;
    sendControl((*super)->Conn, ctl::B5({sessionId, co.Id, o.BindId, _conf->GatewayID, co.ResourceAddress}));
    util::InfoLog("ping server# " + o.Id + " via super conn.");
}

// Registered before either pipe starts, so a pipe that ends at once still
// finds the session to delete.
std::string Gateway::registerSession(const AgentPtr& server, const AgentPtr& client) {
    for (;;) {
        std::string id = util::RandStringRunes(kIdLength);
        if (_session.Insert(id, GatewaySession{server, client, std::chrono::system_clock::now()})) return id;
    }
}

void Gateway::lingerAndClose(const WSocketPtr& conn) {
    util::spawn("lingerAndClose", [conn, linger = unusedConnLinger] {
        std::this_thread::sleep_for(linger);
        conn->Close();
    });
}

}  // namespace tq::core
