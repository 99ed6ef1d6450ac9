// A server agent under test between a gateway stand-in and an echoing
// resource, with a super connection to one gateway instance on request.
// The test thread drives.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/server_agent/server_agent.h"
#include "server_agent_gateway_stub.h"
#include "server_agent_probe.h"
#include "util/log.h"

namespace tq::core::test {

inline constexpr const char* kGwKey = "gw1:0";

class ServerAgentFixture : public ::testing::Test {
protected:
    ServerAgentFixture() {
        if (std::getenv("TQ_TEST_LOG")) util::Init("server", "00", true);
        auto c = std::make_shared<conf::Config>();
        c->ClientType = "server";
        c->Id = "s1";
        c->ReferenceID = "r1";
        c->GroupID = "g1";
        c->Version = conf::REV;
        c->GatewayHost = util::Url::Parse(gw.Url());
        c->ResourceHost = "127.0.0.1";
        c->ResourcePorts = resource.Port();
        c->SetValidSettings(true);
        srv = std::make_shared<Server>(
            c, [this](net::ResponseWriter& w, const net::Request&, const schema::Report&,
                      const std::vector<ServerPool>& pool, const std::vector<ServerSConnList>& supers,
                      const std::string&, const std::string&, const std::string& gatewayUrl) {
                healthSeen = {pool.size(), supers.size()};
                w.write("health " + gatewayUrl);
            });
    }
    ~ServerAgentFixture() override {
        srv->Fire(FireDeadline{});
        gw.Stop();
    }

    ServerAgentProbe probe() const { return {*srv}; }

    schema::GatewayInfo Instance(const std::string& cfurl) const {
        schema::GatewayInfo i;
        i.GatewayID = "gw1";
        i.ReferenceID = "0";
        i.Active = true;
        i.CFURL = cfurl;
        return i;
    }
    schema::GatewayMap Listed() const { return {{kGwKey, Instance(gw.Url())}}; }

    // The gateway's end of the super connection, once the agent holds it.
    DialledPtr Connect() {
        srv->applyGatewayList(Listed());
        auto super = gw.Next("admin");
        EXPECT_TRUE(super);
        EXPECT_TRUE(Eventually([&] { return probe().HasSuper(kGwKey); }));
        return super;
    }
    // Asks for a data connection with a b4 and returns the gateway's end,
    // once the agent has filed it in its pool.
    DialledPtr AskForData(Dialled& super, const std::string& bindId) {
        super.peer->SendControl(ctl::B4(bindId, "c1", kGwKey));
        auto data = gw.Next("server");
        EXPECT_TRUE(data);
        EXPECT_TRUE(Eventually([&] { return probe().Pooled(bindId).has_value(); }));
        return data;
    }
    // Waits until no super-connection attempt runs for the instance.
    bool AttemptEnded() {
        return Eventually([&] { return !srv->Redial().Running(kGwKey); });
    }

    GatewayStub gw;
    EchoResource resource;
    std::shared_ptr<Server> srv;
    std::pair<size_t, size_t> healthSeen{};  // pool entries, super connections
};

}  // namespace tq::core::test
