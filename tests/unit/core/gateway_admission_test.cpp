// Admission of "/agent" requests: each check refuses with 401 and the fixed
// body; a request that passes every check reaches the upgrade, which these
// plain requests fail with the upgrader's own 400 answer.
#include <gtest/gtest.h>

#include "core/gateways/keys.h"
#include "gateway_fixture.h"
#include "net/ws/error.h"
#include "util/base64.h"

namespace tq::core::test {
namespace {

struct Case {
    const char* name;
    // Runs on the default agent and request before the agent's settings are encoded, so a change
    // to agent still reaches the gateway. It may also change the gateway's own tables and
    // settings.
    std::function<void(conf::Config& agent, net::Request& r, Gateway& gw)> setup;
    int status;  // 401: refused by a check; 400: admitted, refused by the upgrader
};

// Builds an entry for the table of super connections with settings but no connection, so nothing
// can be sent through it.
AgentPtr fakeSuper(const std::string& id, const std::string& ref, const std::string& group) {
    auto o = std::make_shared<conf::Config>();
    o->Id = id;
    o->ReferenceID = ref;
    o->GroupID = group;
    return std::make_shared<Agent>(id, nullptr, o);
}

template <typename V>
void clear(Locker<V>& l) {
    for (const auto& e : l.Entries()) l.Delete(e.first);
}

// The keys s0, s1 and so on are distinct, so the table grows by n entries. The cases use it on
// both sides of the limit: with 49 sessions one more is admitted, with 50 it is refused.
void fillSessions(Gateway& gw, int n) {
    for (int i = 0; i < n; ++i) GatewayView{gw}.Sessions().Set("s" + std::to_string(i), GatewaySession{});
}

class GatewayAdmission : public GatewayFixture {
protected:
    std::pair<int, std::string> Ask(const conf::Config& agent, net::Request r) {
        // Adds the encoded settings only if the case has not put a header of its own there;
        // otherwise the cases with broken options would be overwritten with good ones.
        if (!r.header.has(HEADER_KO_OPTIONS)) r.header.set(HEADER_KO_OPTIONS, KoOptions(agent));
        net::ResponseWriter w(nullptr, nullptr);
        gw->TQRequest(w, r);
        return {w.status(), w.body()};
    }
    // Runs the cases against one gateway. The tables and the block list are emptied first, because
    // a super connection or session left by an earlier case could change the answer of the next.
    void Run(const std::string& type, const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            clear(View().Supers());
            clear(View().Sessions());
            View().Settings().BlockList.clear();
            // Any type but "client" gets the settings of a super connection.
            conf::Config agent = type == "client" ? ClientSettings("cli1", "srv1", "g1")
                                                  : SuperSettings("srv1", "r1", "g1");
            net::Request r;
            r.method = "GET";
            // A loopback peer is the default, and the gateway heeds forwarded addresses from it;
            // cases about other peers replace it.
            r.remoteAddr = "127.0.0.1:40000";
            c.setup(agent, r, *gw);
            auto [status, body] = Ask(agent, r);
            EXPECT_EQ(status, c.status);
            // A refusal by a check has exactly the fixed body, while the upgrader's answer only
            // ends with it.
            if (c.status == 401) EXPECT_EQ(body, GATEWAY_REFUSAL_BODY);
            else EXPECT_TRUE(body.ends_with(GATEWAY_REFUSAL_BODY)) << body;
        }
    }
};

auto none = [](conf::Config&, net::Request&, Gateway&) {};

TEST_F(GatewayAdmission, ChecksCommonToEveryKind) {
    Run("admin", {
        {"admitted", none, 400},
        {"options not base64", [](auto&, auto& r, auto&) { r.header.set(HEADER_KO_OPTIONS, "%%%"); }, 401},
        {"options not JSON", [](auto&, auto& r, auto&) { r.header.set(HEADER_KO_OPTIONS, util::Base64Encode("{")); }, 401},
        {"peer outside allow list", [](auto&, auto& r, auto&) { r.remoteAddr = "192.168.1.9:1"; }, 401},
        {"peer inside allow list", [](auto&, auto& r, auto&) { r.remoteAddr = "10.0.0.5:1"; }, 400},
        {"proxy saw an address outside allow list", [](auto&, auto& r, auto&) {
             // Two separate headers, of which the first alone would be admitted, as the loopback
             // proxy case below shows. The gateway must therefore look past the first one.
             r.header.add(HEADER_FORWARDED_FOR, "10.1.2.3");
             r.header.add(HEADER_FORWARDED_FOR, "192.168.1.9");
         }, 401},
        {"forwarded address from a peer that is no proxy", [](auto&, auto& r, auto&) {
             r.remoteAddr = "10.0.0.5:1";
             r.header.set(HEADER_FORWARDED_FOR, "10.1.2.3, 192.168.1.9");
         }, 400},
        {"forged forwarded address from outside", [](auto&, auto& r, auto&) {
             // The reverse: an allowed address in the header does not help a peer that is outside
             // the list.
             r.remoteAddr = "192.168.1.9:1";
             r.header.set(HEADER_FORWARDED_FOR, "10.1.2.3");
         }, 401},
        {"forwarded by a loopback proxy", [](auto&, auto& r, auto&) {
             r.header.set(HEADER_FORWARDED_FOR, "10.1.2.3");
         }, 400},
        {"agent reports a blocked address", [](auto& a, auto&, auto& gw) {
             // One blocked address among those reported is enough, even though the request itself
             // comes from another.
             a.Ip = std::vector<std::string>{"127.0.0.1", "10.0.0.7"};
             GatewayView{gw}.Settings().BlockList = {"10.0.0.7"};
         }, 401},
        {"agent reports an address outside", [](auto& a, auto&, auto&) { a.Ip = std::vector<std::string>{"172.16.0.1"}; }, 401},
        {"other gateway port", [](auto& a, auto&, auto&) { a.GatewayHost = util::Url::Parse("ws://127.0.0.1:1/agent"); }, 401},
        {"same host, other scheme and path", [](auto& a, auto&, auto& gw) {
             // Only host and port are compared, so a different scheme and path still count as this
             // gateway.
             a.GatewayHost = util::Url::Parse("wss://" + GatewayView{gw}.Settings().GatewayHost.Host + "/other");
         }, 400},
        {"token refused", [](auto& a, auto&, auto&) { a.SetOAuthToken("stolen"); }, 401},
        {"49 sessions", [](auto&, auto&, auto& gw) { fillSessions(gw, 49); }, 400},
        {"50 sessions", [](auto&, auto&, auto& gw) { fillSessions(gw, 50); }, 401},
        {"duplicate super key", [](auto&, auto&, auto& gw) { GatewayView{gw}.AddSuper(fakeSuper("srv1", "r1", "g1")); }, 401},
        {"same id, other instance", [](auto&, auto&, auto& gw) { GatewayView{gw}.AddSuper(fakeSuper("srv1", "r2", "g1")); }, 400},
        // Joined, both keys read "srv1r1g1".
        {"other instance whose joined key is the same", [](auto&, auto&, auto& gw) {
             // "srv1r" + "1" and "srv1" + "r1" join to the same text. Admission shows that id and
             // instance are compared separately.
             GatewayView{gw}.AddSuper(fakeSuper("srv1r", "1", "g1"));
         }, 400},
    });
}

TEST_F(GatewayAdmission, ClientNeedsAMatchingSuperConnectionAndSharedGroup) {
    auto withSuper = [](const std::string& id, const std::string& group) {
        // Captures by value, because id and group are references that may be gone when the case
        // runs the returned function.
        return [=](conf::Config&, net::Request&, Gateway& gw) { GatewayView{gw}.AddSuper(fakeSuper(id, "r1", group)); };
    };
    // Ids and groups must match whole: "srv10" is not "srv1", and "g10" is not "g1", though a
    // comparison by prefix or substring would accept both.
    Run("client", {
        {"no super connection", none, 401},
        {"super connection of the target", withSuper("srv1", "g1"), 400},
        {"super connection of the target in another group", withSuper("srv1", "g2"), 401},
        {"super connection of a server whose id starts with the target's", withSuper("srv10", "g1"), 401},
        {"super connection of a group whose name holds the client's", withSuper("srv1", "g10"), 401},
        {"own id as target", [&](auto& a, auto& r, auto& gw) {
             // A super connection under the client's own id and group is present, so its absence
             // cannot be the reason for the refusal.
             withSuper("cli1", "g1")(a, r, gw);
             a.TargetServerId = "cli1";
         }, 401},
        {"target in no common group", [&](auto& a, auto& r, auto& gw) {
             // The super connection matches the client's target and group, yet the answer is 401:
             // what the connection says of its group is not enough. The next case differs in its
             // target, srv2, and is admitted.
             withSuper("srv1", "g2")(a, r, gw);
             a.Id = "cli2";
             a.GroupID = "g2";
         }, 401},
        {"target shares the group", [&](auto& a, auto& r, auto& gw) {
             withSuper("srv2", "g2")(a, r, gw);
             a.Id = "cli2";
             a.TargetServerId = "srv2";
             a.GroupID = "g2";
         }, 400},
        {"50 sessions", [&](auto& a, auto& r, auto& gw) {
             // The matching super connection comes first, so that the number of sessions is what
             // refuses the client.
             withSuper("srv1", "g1")(a, r, gw);
             fillSessions(gw, 50);
         }, 401},
    });
}

// Goes through a real dial instead of calling the handler, to show that status and body reach the
// agent through the failed handshake.
TEST_F(GatewayAdmission, RefusedDialSeesTheFixedAnswer) {
    auto agent = SuperSettings("srv1", "r1", "g1");
    agent.SetOAuthToken("stolen");
    try {
        Dial(agent);
        FAIL() << "upgrade admitted";
    } catch (const net::ws::HandshakeError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.body(), GATEWAY_REFUSAL_BODY);
    }
}

}  // namespace
}  // namespace tq::core::test
