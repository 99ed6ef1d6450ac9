// "/metrics" of a real gateway, server agent and client agent after a tunnel
// carried bytes: scraped with curl, and every answer parsed whole by the
// Prometheus client library's own text parser (Debian's python3 package).
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/tunnel_fixture.h"
#include "support/curl.h"

namespace tq::test {
namespace {

class Metrics : public TunnelFixture {
protected:
    CurlAnswer get(const std::string& port, const std::string& userPass = "") {
        return Curl("http://127.0.0.1:" + port + "/metrics",
                    userPass.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-u", userPass});
    }
    // Every sample of the answer as {"name": [[labels, value], ...]}, as the
    // parser read it; a text it refuses fails the test.
    nlohmann::json parse(const std::string& text) {
        const std::string file = home_ + "/parse.txt";
        std::ofstream(file) << text;
        const std::string out = Shell(
            "/usr/bin/python3 -c '"
            "import sys, json\n"
            "from prometheus_client.parser import text_string_to_metric_families as families\n"
            "out = {}\n"
            "for f in families(sys.stdin.read()):\n"
            "    for s in f.samples: out.setdefault(s.name, []).append([s.labels, s.value])\n"
            "print(json.dumps(out))' < '" + file + "' 2>&1").out;
        try {
            return nlohmann::json::parse(out);
        } catch (const std::exception&) {
            ADD_FAILURE() << "the parser refused the answer: " << out << "\n" << text;
            return nlohmann::json::object();
        }
    }
    // The value of the sample `name` whose labels include `labels`; -1 when absent.
    static double value(const nlohmann::json& samples, const std::string& name, const nlohmann::json& labels = {}) {
        if (!samples.contains(name)) return -1;
        for (const auto& s : samples[name]) {
            bool match = true;
            for (auto it = labels.begin(); it != labels.end(); ++it) match = match && s[0].value(it.key(), "") == it.value();
            if (match) return s[1].get<double>();
        }
        return -1;
    }
    static void expectBuildInfo(const nlohmann::json& samples) {
        ASSERT_TRUE(samples.contains("tq_build_info"));
        EXPECT_EQ(samples["tq_build_info"][0][0]["version"], conf::REV);
        EXPECT_EQ(samples["tq_build_info"][0][1], 1);
    }

    EchoResource resource_;
};

TEST_F(Metrics, FiguresOfEveryRoleMoveWithATunnelAndParseWhole) {
    const std::string serverHealth = FreePort(), clientHealth = FreePort();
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
        auto app = App();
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
    EXPECT_GE(value(gw, "tq_relayed_bytes_total", {{"direction", "client_to_server"}}), sent.size());
    EXPECT_GE(value(gw, "tq_relayed_bytes_total", {{"direction", "server_to_client"}}), sent.size());
    // The super connection, the client and its data connection.
    EXPECT_GE(value(gw, "tq_admissions_total", {{"outcome", "admitted"}}), 3);
    EXPECT_GE(value(gw, "tq_service_call_seconds_count", {{"kind", "token_validation"}}), 3);
    EXPECT_EQ(value(gw, "tq_service_call_seconds_bucket", {{"kind", "token_validation"}, {"le", "+Inf"}}),
              value(gw, "tq_service_call_seconds_count", {{"kind", "token_validation"}}));
    expectBuildInfo(gw);

    const auto server = parse(get(serverHealth, "ops:s3cret").body);
    EXPECT_GE(value(server, "tq_relayed_bytes_total", {{"direction", "tunnel_to_resource"}}), sent.size());
    EXPECT_GE(value(server, "tq_relayed_bytes_total", {{"direction", "resource_to_tunnel"}}), sent.size());
    EXPECT_EQ(value(server, "tq_super_connections"), 1);
    EXPECT_GE(value(server, "tq_service_call_seconds_count", {{"kind", "gateway_list"}}), 1);
    expectBuildInfo(server);

    const auto client = parse(get(clientHealth, "ops:s3cret").body);
    EXPECT_GE(value(client, "tq_relayed_bytes_total", {{"direction", "local_to_tunnel"}}), sent.size());
    EXPECT_GE(value(client, "tq_relayed_bytes_total", {{"direction", "tunnel_to_local"}}), sent.size());
    expectBuildInfo(client);
}

TEST_F(Metrics, RefusedAdmissionsAreCountedByReason) {
    // A client agent for a server that holds no super connection.
    StartClient();
    auto app = App();
    ASSERT_TRUE(Eventually([&] {
        return value(parse(get(gatewayPort_).body), "tq_admissions_total",
                     {{"outcome", "refused"}, {"reason", "no_super_connection"}}) >= 1;
    }));
}

}  // namespace
}  // namespace tq::test
