// A gateway with built-in server on a loopback HTTP server of its own, the
// service stub of the gateway tests, a transfer folder of its own, and raw
// WebSocket peers as its clients. The test thread drives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/gw_server/gw_server.h"
#include "gateway_fixture.h"
#include "server_agent_gateway_stub.h"

namespace tq::core::test {

// Gives tests the gateway's live maps and task count, not copies, so a polling check sees each
// change. It holds a plain reference and must not outlive the gateway.
struct GWServerView {
    GWServer& gs;
    Locker<GWServerSession>& Sessions() const { return gs._session; }
    Locker<AgentPtr>& Clients() const { return gs._client_pool; }
    size_t Tasks() const { return gs.tasks_->Running(); }
};

class GWServerFixture : public ::testing::Test {
protected:
    // Both the client and the gateway's own id are listed with group g1, the group ClientSettings
    // asks for.
    GWServerFixture() : service_({{"cli1", {"g1"}}, {"gs1", {"g1"}}}) {
        if (std::getenv("TQ_TEST_LOG")) util::Init("gw:server", "00", true);
        // The process id separates test processes and the counter separates fixtures within one,
        // giving for example gws-<pid>-0 and then gws-<pid>-1.
        folder = std::filesystem::temp_directory_path() / ("gws-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(folder);
        ::setenv("TQ_TRANSFER_DIR", folder.c_str(), 1);
        // The gateway shares this object, so a test can still change settings such as VLAN or
        // ResourcePorts before it dials.
        conf = std::make_shared<conf::Config>();
        conf->Id = "gs1";
        conf->Zone = "zone1";
        conf->ServiceURL = util::Url::Parse(service_.Url());
        conf->SetOAuthToken(kGatewayToken);
        conf->GatewayID = "gw1";
        conf->ReferenceID = "0";
        conf->ResourceHost = "127.0.0.1";
        conf->ResourcePorts = resource.Port();
        gs = std::make_shared<GWServer>(conf, [](net::ResponseWriter& w, const net::Request&, const schema::Report&,
                                                 const std::map<std::string, SessionDetails>&,
                                                 const std::vector<ClientPool>&, const std::string&, const std::string&,
                                                 const std::string&, int64_t) { w.write("health"); });
        auto mux = std::make_shared<net::ServeMux>();
        // The handler holds its own shared reference, so the gateway lives as long as a request
        // may still call it.
        mux->handle("/agent", [g = gs](net::ResponseWriter& w, net::Request& r) { g->TQRequest(w, r); });
        http_ = std::make_unique<net::HttpServer>([mux](net::ResponseWriter& w, net::Request& r) { mux->serve(w, r); });
        // Port 0 lets the system pick a free port; AgentUrl reads the real one, so it is useful
        // only after this start.
        http_->start("127.0.0.1", "0");
    }
    // The order matters: the HTTP server stops first so that no new connection reaches the
    // gateway, Fire then ends the existing ones, and only then is their folder removed. Some tests
    // have already called Fire, so a second call must be harmless.
    ~GWServerFixture() override {
        http_->stop();
        gs->Fire(FireDeadline{});
        ::unsetenv("TQ_TRANSFER_DIR");
        std::filesystem::remove_all(folder);
    }

    std::string AgentUrl() const { return "ws://127.0.0.1:" + http_->port() + "/agent"; }
    conf::Config ClientSettings(const std::string& op) const {
        conf::Config c = AgentOptions(AgentUrl(), "client", "cli1", kGoodToken, op);
        c.TargetServerId = "gs1";
        c.GroupID = "g1";
        // A placeholder: the VLAN test replaces it, and the other tunnels reach the resource
        // through the host and ports in `conf`.
        c.ResourceAddress = "127.0.0.1:1";
        return c;
    }
    // Throws when the gateway no longer accepts the connection, which the test of a fired gateway
    // relies on.
    std::unique_ptr<Peer> Dial(const conf::Config& c) const { return DialAgent(AgentUrl(), c); }
    GWServerView View() const { return GWServerView{*gs}; }

    EchoResource resource;
    std::filesystem::path folder;
    std::shared_ptr<conf::Config> conf;
    std::shared_ptr<GWServer> gs;

private:
    // A function-local static is one counter for the whole process and needs no definition outside
    // the header.
    static int& counter() {
        static int n = 0;
        return n;
    }
    ServiceStub service_;
    std::unique_ptr<net::HttpServer> http_;
};

}  // namespace tq::core::test
