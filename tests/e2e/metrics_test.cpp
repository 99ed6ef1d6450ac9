// "/metrics" of a real gateway, server agent and client agent, and of the two
// gateways with a built-in agent, after a tunnel carried bytes: scraped with
// curl, and every answer parsed whole by the Prometheus client library's own
// text parser (Debian's python3 package).
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/metrics_text.h"
#include "e2e/tunnel_fixture.h"
#include "support/curl.h"

namespace tq::test {
namespace {

// Starts real gateways and agents, sends bytes through a tunnel to an echo resource and compares
// the figures scraped from "/metrics" with what was sent. Each scrape goes through get() for the
// HTTP answer, parse() for the samples and value() for one figure. The first test covers a
// separate gateway, server agent and client agent, the second the two gateways with a built-in
// agent, which startFused() brings up, and the third a tunnel that is refused. Session gauges are
// read while the connection is open; byte and admission counters keep their totals, so they are
// read after it.
class Metrics : public TunnelFixture {
protected:
    CurlAnswer get(const std::string& port, const std::string& userPass = "") {
        // An empty userPass leaves out -u altogether, so the request carries no credentials; that
        // is how the 401 case and the gateway scrapes are made.
        return Curl("http://127.0.0.1:" + port + "/metrics",
                    userPass.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-u", userPass});
    }
    nlohmann::json parse(const std::string& text) { return ParseMetrics(text, home_); }
    // An absent sample reads as -1, so a lower bound of 0 or more also proves that the sample
    // exists.
    static double value(const nlohmann::json& samples, const std::string& name, const nlohmann::json& labels = {}) {
        return SampleValue(samples, name, labels);
    }
    static void expectBuildInfo(const nlohmann::json& samples) {
        // The assertion returns from this helper before the lookups below, since operator[] on a
        // const json object must not be given a missing key.
        ASSERT_TRUE(samples.contains("tq_build_info"));
        EXPECT_EQ(samples["tq_build_info"][0][0]["version"], conf::REV);
        EXPECT_EQ(samples["tq_build_info"][0][1], 1);
    }

    // A gateway with a built-in agent of `mode` on `port`, and the real agent
    // of the other end dialling it: a server agent for the gw:client, a
    // client agent for the gw:server. The port applications connect to.
    std::string startFused(const std::string& mode, const std::string& port) {
        // The same local port is handed to whichever process has the client role: the gateway
        // itself for gw:client, the separate agent for gw:server.
        const std::string url = "ws://127.0.0.1:" + port + "/agent", local = FreePort();
        std::vector<std::string> args = {"-mod", mode, "-zon", "zone-1", "-grp", "g2", "-sst", service_->Url(),
                                         "-gpt", port, "-hst", url, "-tkn", kGatewayToken, "-pbk", AgentCertFlag(),
                                         "-pks", "unused"};
        const std::vector<std::string> agentArgs = {"-hst", url, "-grp", "g2", "-zon", "zone-1", "-sst",
                                                    service_->Url(), "-pbk", AgentCertFlag(), "-pks", "unused"};
        // The first list is taken by value, so args and agentArgs stay unchanged and can be
        // extended differently in each branch.
        auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
            a.insert(a.end(), more.begin(), more.end());
            return a;
        };
        const std::pair<std::string, std::string> instance{"INSTANCE_INDEX", "0"};
        if (mode == "gw:client") {
            // The gateway must be listening before the server agent dials it, and the super
            // connection must be up before the port is returned, or the first tunnel would find no
            // server agent to go to.
            Process& gw = StartAgent(with(args, {"-aid", "a1", "-tid", "s1", "-lpt", local}), {instance});
            EXPECT_TRUE(gw.WaitForOutput("client is listening on port# " + local, kStart)) << gw.Stdout();
            Process& server = StartAgent(with(agentArgs, {"-mod", "server", "-aid", "s1", "-tkn", AgentToken("s1"),
                                                          "-rht", "127.0.0.1", "-rpt", resource_.Port()}),
                                         {instance});
            EXPECT_TRUE(server.WaitForOutput("super connection established for gateway inst#0", kStart))
                << server.Stdout();
        } else {
            // Here the gateway holds the server role and reaches the resource directly, so there
            // is no super connection to wait for, only the client's listening port.
            Process& gw = StartAgent(with(args, {"-aid", "s1", "-rht", "127.0.0.1", "-rpt", resource_.Port()}),
                                     {instance});
            EXPECT_TRUE(gw.WaitForOutput("gw:server is listening on the fuse-mode port# " + port, kStart))
                << gw.Stdout();
            Process& client = StartAgent(with(agentArgs, {"-mod", "client", "-aid", "a1", "-tid", "s1", "-lpt",
                                                          local, "-tkn", AgentToken("a1")}));
            EXPECT_TRUE(client.WaitForOutput("client is listening on port# " + local, kStart)) << client.Stdout();
        }
        return local;
    }

    EchoResource resource_;
};

TEST_F(Metrics, FiguresOfEveryRoleMoveWithATunnelAndParseWhole) {
    // Both agents run on the same host, so each needs a health port of its own.
    const std::string serverHealth = FreePort(), clientHealth = FreePort();
    // These are the credentials that get() later presents as "ops:s3cret"; both agents receive the
    // same ones.
    const std::vector<std::string> auth = {"-shc", "-cid", "ops", "-csc", "s3cret"};
    std::vector<std::string> serverExtra = {"-hca", serverHealth};
    serverExtra.insert(serverExtra.end(), auth.begin(), auth.end());
    StartServer(resource_.Port(), "0", serverExtra);
    std::vector<std::string> clientArgs = {"-tkn", AgentToken("a1"), "-hca", clientHealth};
    clientArgs.insert(clientArgs.end(), auth.begin(), auth.end());
    StartClient(clientArgs);

    // Credentials as for "/health": none, or wrong ones, are refused.
    for (const auto& port : {serverHealth, clientHealth}) {
        EXPECT_EQ(get(port).status, 401);
        EXPECT_EQ(get(port, "ops:wrong").status, 401);
    }

    const std::string sent = RandomBytes(5000, 7);
    {
        // The inner block keeps the connection alive during the two scrapes; app is destroyed at
        // its end, before the counters are read.
        auto app = App();
        // Comparing inside ASSERT_TRUE keeps 5000 random bytes out of the failure message, which
        // ASSERT_EQ would print.
        ASSERT_TRUE(RoundTrip(*app, sent, 500) == sent);
        // Scraped while the tunnel is open: each role holds its session.
        const auto gw = parse(get(gatewayPort_).body);
        EXPECT_EQ(value(gw, "tq_sessions"), 1);
        EXPECT_EQ(value(gw, "tq_super_connections"), 1);
        const auto client = parse(get(clientHealth, "ops:s3cret").body);
        EXPECT_EQ(value(client, "tq_sessions"), 1);
    }

    const CurlAnswer gwScrape = get(gatewayPort_);
    ASSERT_EQ(gwScrape.status, 200) << gwScrape.body;
    EXPECT_EQ(gwScrape.header.get("Content-Type"), "text/plain; version=0.0.4");
    const auto gw = parse(gwScrape.body);
    // The resource echoes what it gets, so both directions must reach at least the 5000 bytes
    // sent; a lower bound leaves room for other relayed bytes.
    EXPECT_GE(value(gw, "tq_relayed_bytes_total", {{"direction", "client_to_server"}}), sent.size());
    EXPECT_GE(value(gw, "tq_relayed_bytes_total", {{"direction", "server_to_client"}}), sent.size());
    // The super connection, the client and its data connection.
    EXPECT_GE(value(gw, "tq_admissions_total", {{"outcome", "admitted"}}), 3);
    EXPECT_GE(value(gw, "tq_service_call_seconds_count", {{"kind", "token_validation"}}), 3);
    // Histogram buckets are cumulative, so the +Inf bucket must hold every observation and equal
    // the count.
    EXPECT_EQ(value(gw, "tq_service_call_seconds_bucket", {{"kind", "token_validation"}, {"le", "+Inf"}}),
              value(gw, "tq_service_call_seconds_count", {{"kind", "token_validation"}}));
    expectBuildInfo(gw);

    const auto server = parse(get(serverHealth, "ops:s3cret").body);
    EXPECT_GE(value(server, "tq_relayed_bytes_total", {{"direction", "tunnel_to_resource"}}), sent.size());
    EXPECT_GE(value(server, "tq_relayed_bytes_total", {{"direction", "resource_to_tunnel"}}), sent.size());
    // The super connection outlives the tunnel, so it still counts as 1 after app is gone.
    EXPECT_EQ(value(server, "tq_super_connections"), 1);
    EXPECT_GE(value(server, "tq_service_call_seconds_count", {{"kind", "gateway_list"}}), 1);
    expectBuildInfo(server);

    const auto client = parse(get(clientHealth, "ops:s3cret").body);
    EXPECT_GE(value(client, "tq_relayed_bytes_total", {{"direction", "local_to_tunnel"}}), sent.size());
    EXPECT_GE(value(client, "tq_relayed_bytes_total", {{"direction", "tunnel_to_local"}}), sent.size());
    expectBuildInfo(client);
}

TEST_F(Metrics, FusedGatewaysCountTheirTunnels) {
    struct Case {
        std::string mode, toward, back;
        double admitted;  // the gw:client admits the super and the data connection, the gw:server the client
    } cases[] = {
        {"gw:client", "local_to_server", "server_to_local", 2},
        {"gw:server", "client_to_resource", "resource_to_client", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The processes of the first mode are not stopped before the second starts, so each mode
        // draws its own port.
        const std::string port = FreePort();
        const std::string local = startFused(c.mode, port);
        const std::string sent = RandomBytes(5000, 11);
        {
            auto app = net::dial("127.0.0.1", local);
            ASSERT_TRUE(RoundTrip(*app, sent, 500) == sent);
            EXPECT_EQ(value(parse(get(port).body), "tq_sessions"), 1);
        }
        const CurlAnswer scrape = get(port);
        ASSERT_EQ(scrape.status, 200) << scrape.body;
        EXPECT_EQ(scrape.header.get("Content-Type"), "text/plain; version=0.0.4");
        const auto m = parse(scrape.body);
        // The connection has just closed and the gateway may not have noticed yet, so both 0 and 1
        // are right. The lower bound still matters: a missing gauge would read -1 and fail.
        EXPECT_GE(value(m, "tq_sessions"), 0);
        EXPECT_LE(value(m, "tq_sessions"), 1);
        EXPECT_GE(value(m, "tq_relayed_bytes_total", {{"direction", c.toward}}), sent.size());
        EXPECT_GE(value(m, "tq_relayed_bytes_total", {{"direction", c.back}}), sent.size());
        EXPECT_GE(value(m, "tq_admissions_total", {{"outcome", "admitted"}}), c.admitted);
        // -1 means that no refused sample exists under any reason, so nothing was turned away
        // during the run.
        EXPECT_EQ(value(m, "tq_admissions_total", {{"outcome", "refused"}}), -1) << scrape.body;
        expectBuildInfo(m);
    }
}

TEST_F(Metrics, RefusedAdmissionsAreCountedByReason) {
    // A client agent for a server that holds no super connection.
    StartClient();
    auto app = App();
    // The refusal comes some time after the application connects, so the counter is polled. Until
    // the first refusal the sample may be absent and read -1, which is below 1 and keeps the
    // polling going. app stays in scope meanwhile.
    ASSERT_TRUE(Eventually([&] {
        return value(parse(get(gatewayPort_).body), "tq_admissions_total",
                     {{"outcome", "refused"}, {"reason", "no_super_connection"}}) >= 1;
    }));
}

}  // namespace
}  // namespace tq::test
