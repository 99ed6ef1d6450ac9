// A gateway on a loopback HTTP server of its own and a small management
// service answering token and group checks. The test thread drives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "conf/config.h"
#include "core/gateway/gateway.h"
#include "core/tunnel/upgrade_headers.h"
#include "gateway_peer.h"
#include "gateway_view.h"
#include "net/http_server.h"
#include "net/serve_mux.h"
#include "util/log.h"
#include "util/url.h"

namespace tq::core::test {

inline constexpr const char* kGoodToken = "agent-token";
inline constexpr const char* kGatewayToken = "gateway-token";

// The management service's side of token and group validation: one token is
// accepted; each agent id belongs to the groups listed.
class ServiceStub {
public:
    explicit ServiceStub(std::map<std::string, std::set<std::string>> groups) : groups_(std::move(groups)) {
        mux_.handle("/api/token/validate", [](net::ResponseWriter& w, net::Request& r) {
            bool ok = r.header.get("Authorization") == std::string("Bearer ") + kGoodToken;
            w.write(std::string("{\"status\":\"x\",\"code\":\"") + (ok ? "192001" : "401003") + "\"}");
        });
        mux_.handle("/admin/accounts/validate", [this](net::ResponseWriter& w, net::Request& r) {
            if (r.header.get("Authorization") != std::string("Basic ") + kGatewayToken) {
                w.writeHeader(401);
                return;
            }
            auto q = r.query();
            std::string list;
            for (const auto& g : groups_[q.get("agtId1")])
                if (groups_[q.get("agtId2")].count(g)) list += (list.empty() ? "\"" : ",\"") + g + "\"";
            w.write("{\"groupIds\":[" + list + "]}");
        });
        server_ = std::make_unique<net::HttpServer>(mux_.handler());
        server_->start("127.0.0.1", "0");
    }
    std::string Url() const { return "http://127.0.0.1:" + server_->port(); }

private:
    std::map<std::string, std::set<std::string>> groups_;
    net::ServeMux mux_;
    std::unique_ptr<net::HttpServer> server_;
};

// A gateway served on its own loopback HTTP server (not the process-wide
// route table, so tests do not share routes).
class GatewayFixture : public ::testing::Test {
protected:
    GatewayFixture()
        : service_({{"cli1", {"g1"}}, {"srv1", {"g1"}}, {"cli2", {"g2"}}, {"srv2", {"g2", "g1"}}}) {
        // Log lines on request, to see why a case went the way it did.
        if (std::getenv("TQ_TEST_LOG")) util::Init("gateway", "00", true);
        auto conf = std::make_shared<conf::Config>();
        conf->Zone = "zone1";
        conf->ServiceURL = util::Url::Parse(service_.Url());
        conf->SetOAuthToken(kGatewayToken);
        conf->GatewayID = "gw1";
        conf->ReferenceID = "0";
        conf->Version = conf::REV;
        conf->WhiteList = {"10.0.0.0/8"};
        gw = std::make_shared<Gateway>(conf, [this](net::ResponseWriter& w, const net::Request&, const schema::Report&,
                                                    const std::map<std::string, SessionDetails>& sessions,
                                                    const std::vector<SuperConns>& supers,
                                                    const std::vector<ClientPool>& pool, const std::string&,
                                                    const std::string&, const std::string&, int64_t) {
            healthSeen = {sessions.size(), supers.size(), pool.size()};
            w.write("health");
        });
        // Handlers may still run when the test is over: they keep what they use.
        auto mux = std::make_shared<net::ServeMux>();
        mux->handle("/agent", [g = gw](net::ResponseWriter& w, net::Request& r) { g->TQRequest(w, r); });
        mux->handle("/health", [g = gw](net::ResponseWriter& w, net::Request& r) { g->HealthHandler(w, r); });
        http_ = std::make_unique<net::HttpServer>([mux](net::ResponseWriter& w, net::Request& r) { mux->serve(w, r); });
        http_->start("127.0.0.1", "0");
        conf->GatewayHost = util::Url::Parse(AgentUrl());
    }
    // The gateway's tasks end with the test, not while the program ends.
    ~GatewayFixture() override {
        http_->stop();
        gw->Fire(FireDeadline{});
    }

    std::string AgentUrl() const { return "ws://127.0.0.1:" + http_->port() + "/agent"; }

    // The settings an agent of the given kind sends.
    conf::Config AgentSettings(const std::string& type, const std::string& id) const {
        return AgentOptions(AgentUrl(), type, id, kGoodToken);
    }
    conf::Config SuperSettings(const std::string& id, const std::string& ref, const std::string& group) const {
        auto c = AgentSettings("admin", id);
        c.ReferenceID = ref;
        c.GroupID = group;
        return c;
    }
    conf::Config ClientSettings(const std::string& id, const std::string& target, const std::string& group) const {
        auto c = AgentSettings("client", id);
        c.TargetServerId = target;
        c.GroupID = group;
        c.ResourceAddress = "127.0.0.1:5000";
        return c;
    }

    // Dials the gateway; throws the handshake failure when refused.
    std::unique_ptr<Peer> Dial(const conf::Config& c) const { return DialAgent(AgentUrl(), c); }
    // A super connection, once the gateway has filed it.
    std::unique_ptr<Peer> DialSuper(const std::string& id, const std::string& ref, const std::string& group) {
        auto before = View().Supers().Len();
        auto p = Dial(SuperSettings(id, ref, group));
        EXPECT_TRUE(Eventually([&] { return View().Supers().Len() > before; }));
        return p;
    }

    // A client admitted and announced: its peer and bind id, with the b4
    // taken from the super connection.
    std::pair<std::unique_ptr<Peer>, std::string> Announce(Peer& super, const conf::Config& client) {
        auto cli = Dial(client);
        auto b1 = cli->NextControl();
        EXPECT_EQ(b1.Code(), "b1");
        const std::string bindId = b1.Get("a2");
        cli->SendControl(ctl::B2(bindId));
        auto b4 = super.NextControl();
        EXPECT_EQ(b4.Code(), "b4");
        EXPECT_EQ(b4.Get("a2"), bindId);
        return {std::move(cli), bindId};
    }
    // The server agent's data connection for the bind id, with the b5 taken.
    std::pair<std::unique_ptr<Peer>, B5Fields> Join(Peer& super, const conf::Config& superConf, const std::string& bindId) {
        auto c = superConf;
        c.ClientType = "server";
        c.BindId = bindId;
        auto data = Dial(c);
        auto b5 = super.NextControl();
        EXPECT_EQ(b5.Code(), "b5");
        return {std::move(data), SplitB5(b5.Get("a6"))};
    }
    // A whole tunnel of cli1 to srv1, confirmed to the client with b3.
    struct Tunnel {
        std::unique_ptr<Peer> super, client, data;
        std::string bindId, sessionId;
    };
    Tunnel Open() {
        Tunnel t;
        const auto superConf = SuperSettings("srv1", "r1", "g1");
        t.super = DialSuper("srv1", "r1", "g1");
        std::tie(t.client, t.bindId) = Announce(*t.super, ClientSettings("cli1", "srv1", "g1"));
        auto [data, b5] = Join(*t.super, superConf, t.bindId);
        t.data = std::move(data);
        t.sessionId = b5.SessionId;
        t.super->SendControl(ctl::B7(t.sessionId, t.bindId));
        EXPECT_EQ(t.client->NextControl().Code(), "b3");
        return t;
    }

    GatewayView View() const { return GatewayView{*gw}; }

    ServiceStub service_;
    std::shared_ptr<Gateway> gw;
    std::tuple<size_t, size_t, size_t> healthSeen{};  // sessions, super connections, clients

private:
    std::unique_ptr<net::HttpServer> http_;
};

}  // namespace tq::core::test
