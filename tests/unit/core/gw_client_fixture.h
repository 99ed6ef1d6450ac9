// A gateway with built-in client hired on kernel-given loopback ports, a
// small management service for its group check and the agents' tokens, and
// raw server agent peers dialled by the test. The test thread drives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "conf/config.h"
#include "core/gw_client/gw_client.h"
#include "frame_view.h"
#include "gateway_fixture.h"
#include "net/dial.h"
#include "server_agent_gateway_stub.h"
#include "util/log.h"
#include "util/url.h"

namespace tq::core::test {

// The narrow view tests take of the role's private state.
struct GWClientView {
    // The view only borrows the gateway, so it must not outlive it. Because this is a reference,
    // the const methods can still change the gateway's state.
    GWClient& gw;

    Locker<GWClientSession>& Sessions() const { return gw._session; }
    Locker<AgentPtr>& Supers() const { return gw._adm_conn; }
    Locker<FuseAgentPtr>& Locals() const { return gw._client_pool; }
    conf::Config& Settings() const { return *gw._conf; }
    SessionSlots& Slots() const { return FrameView{gw.frame_}.Slots(); }
    // Gives null when nothing is filed under the three parts together, so a test may dereference
    // the result only once that super connection has been admitted.
    AgentPtr Super(const std::string& id, const std::string& ref, const std::string& group) const {
        return gw._adm_conn.Get(SuperKey{id, ref, group}.MapKey()).value_or(nullptr);
    }
    void SetLocalPendingTimeout(std::chrono::milliseconds d) const { gw.pending_.timeout = d; }
    void SetUnusedConnLinger(std::chrono::milliseconds d) const { FrameView{gw.frame_}.SetLinger(d); }
    // The ports bound: the fuse-mode port, then the local ports in order.
    std::string FusePort() const { return FrameView{gw.frame_}.Port(); }
    std::vector<std::string> LocalPorts() const { return FrameView{gw.frame_}.MorePorts(); }
    // Judged by the fuse-mode port alone: an empty port string means it was not bound.
    bool Listening() const { return !FusePort().empty(); }
    size_t Tasks() const { return gw.tasks_->Running(); }
    // The local connection still waits for its pipe.
    bool Waiting(const std::string& bindId) const { return gw.pending_.Has(bindId); }
};

// How a connection the test holds ended.
enum class Ending { Eof, Reset, Open };

// Reads and throws away whatever still arrives until the stream ends, so take expected bytes
// before calling this. The deadline is set once for all reads together; an Open result therefore
// costs the whole wait, for example 200 ms when a test passes 200.
inline Ending EndingOf(net::Conn& c, std::chrono::milliseconds wait = kWait) {
    char b[256];
    c.setReadDeadline(net::Clock::now() + wait);
    try {
        while (c.read(b, sizeof b) > 0) {
        }
        return Ending::Eof;
    } catch (const net::NetError& e) {
        // Only a timeout means the peer is still there; every other network error counts as a
        // reset.
        return e.timeout() ? Ending::Open : Ending::Reset;
    }
}

class GWClientFixture : public ::testing::Test {
protected:
    GWClientFixture() : service_({{"cli1", {"g1"}}, {"srv1", {"g1"}}}) {
        if (std::getenv("TQ_TEST_LOG")) util::Init("gw:client", "00", true);
    }
    ~GWClientFixture() override {
        // Runs before any member is destroyed, so the health callback, which writes to this
        // fixture, still finds its fields. It is also a second Fire when the test has already
        // fired the gateway itself.
        if (gw) gw->Fire(FireDeadline{});
    }

    std::shared_ptr<conf::Config> Settings(const std::string& id = "cli1") const {
        auto c = std::make_shared<conf::Config>();
        c->ClientType = "gw:client";
        c->Zone = "zone1";
        c->ServiceURL = util::Url::Parse(service_.Url());
        c->SetOAuthToken(kGatewayToken);
        c->Id = id;
        c->TargetServerId = "srv1";
        c->GroupID = "g1";
        c->GatewayID = "gw1";
        c->ReferenceID = "0";
        c->Version = conf::REV;
        // Port 0 lets the kernel choose, so tests must read the real ports back through the view
        // after Hire.
        c->FuseModePort = "0";
        c->LocalPort = "0";
        c->SetValidSettings(true);
        return c;
    }
    // Hires the role; `shorten` runs before Hire.
    void Hire(std::shared_ptr<conf::Config> c = nullptr, const std::function<void(GWClientView)>& shorten = {}) {
        if (!c) c = Settings();
        // Replaces any gateway hired earlier without firing it; a test that hires in a loop fires
        // each one first.
        gw = std::make_shared<GWClient>(c, [this](net::ResponseWriter& w, const net::Request&, const schema::Report&,
                                                  const std::map<std::string, SessionDetails>& sessions,
                                                  const std::vector<SuperConns>& supers,
                                                  const std::vector<ClientPool>& pool, const std::string&,
                                                  const std::string&, const std::string&, int64_t) {
            // The copies are made before the body is written, so a test that has read "health"
            // from its connection finds them filled.
            healthSessions = sessions;
            healthPool = pool;
            healthSupers = supers.size();
            w.write("health");
        });
        // The gateway already exists here but has not started, so shortened timers hold from the
        // first connection on.
        if (shorten) shorten(View());
        gw->Hire();
    }
    GWClientView View() const { return GWClientView{*gw}; }
    std::string AgentUrl() const { return "ws://127.0.0.1:" + View().FusePort() + "/agent"; }

    conf::Config SuperSettings(const std::string& ref = "r1") const {
        conf::Config c;
        c.GatewayHost = util::Url::Parse(AgentUrl());
        c.ClientType = "admin";
        c.Id = "srv1";
        c.ReferenceID = ref;
        c.GroupID = "g1";
        c.SetOAuthToken(kGoodToken);
        c.OperationType = OP_TCP;
        c.Ip = std::vector<std::string>{"127.0.0.1"};
        return c;
    }
    std::unique_ptr<Peer> Dial(const conf::Config& c) const { return DialAgent(AgentUrl(), c); }
    std::unique_ptr<Peer> DialSuper(const std::string& ref = "r1") {
        // An upgraded connection may not be filed yet, so the count is taken before dialling and
        // must then grow: with r1 filed, dialling r2 waits for 2. Use Dial where a refusal is
        // expected.
        auto before = View().Supers().Len();
        auto p = Dial(SuperSettings(ref));
        EXPECT_TRUE(Eventually([&] { return View().Supers().Len() > before; }));
        return p;
    }
    // The data connection of the server agent instance for a bind id.
    std::unique_ptr<Peer> DialData(const std::string& bindId, const std::string& ref = "r1") const {
        auto c = SuperSettings(ref);
        c.ClientType = "server";
        c.BindId = bindId;
        return Dial(c);
    }
    // An index beyond the bound local ports throws instead of dialling a wrong one.
    net::ConnPtr App(size_t port = 0) const { return net::dial("127.0.0.1", View().LocalPorts().at(port)); }

    // An application connection piped to a data connection, confirmed by b7.
    struct Tunnel {
        net::ConnPtr app;
        std::unique_ptr<Peer> data;
        std::string bindId, sessionId, resourceAddress;
    };
    // The super connection's control queue must be empty on entry, since the next message is taken
    // as this tunnel's b4. Both b4 and b5 are consumed, so calls can follow one another.
    Tunnel Open(Peer& super, size_t port = 0) {
        Tunnel t;
        t.app = App(port);
        auto b4 = super.NextControl();
        EXPECT_EQ(b4.Code(), "b4");
        t.bindId = b4.Get("a2");
        t.data = DialData(t.bindId);
        auto b5 = super.NextControl();
        EXPECT_EQ(b5.Code(), "b5");
        auto f = SplitB5(b5.Get("a6"));
        t.sessionId = f.SessionId;
        t.resourceAddress = f.ResourceAddress;
        super.SendControl(ctl::B7(t.sessionId, t.bindId));
        // Sending b7 does not wait for the gateway to act on it. The wait ends when the bind id is
        // no longer pending, which a cut would also bring about.
        EXPECT_TRUE(Eventually([&] { return !View().Waiting(t.bindId); }));
        return t;
    }

    // Declared before the gateway, so it is destroyed after it.
    ServiceStub service_;
    std::shared_ptr<GWClient> gw;
    std::map<std::string, SessionDetails> healthSessions;
    std::vector<ClientPool> healthPool;
    size_t healthSupers = 0;
};

}  // namespace tq::core::test
