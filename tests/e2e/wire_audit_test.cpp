// The wire audit: fixed scenarios through the built programs on loopback,
// each recorded whole (every log line of every process, the health and
// metrics answers of each role, the control messages of the tunnel) and
// compared with its golden file (see e2e/wire_audit.h). A change of any
// text the roles print, answer or send shows here as the lines that
// differ; TQ_AUDIT_REGENERATE=1 writes the golden files anew. Each step
// waits for the lines it causes, so the record holds the same lines
// however the machine is loaded.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "e2e/tunnel_fixture.h"
#include "e2e/wire_audit.h"
#include "e2e/wire_tap.h"
#include "support/curl.h"
#include "support/files.h"

namespace tq::test {
namespace {

namespace fs = std::filesystem;

class WireAuditScenario : public TunnelFixture {
protected:
    void SetUp() override {
        StartService({"s1"});
        home_ = MakeTempDir("wire-audit");
        // The agents dial the tap, which the gateway names as its host.
        listenPort_ = FreePort();
        tap_ = std::make_unique<WireTap>(listenPort_);
        gatewayPort_ = tap_->Port();
        audit_.Name(listenPort_, "gateway-port");
        audit_.Name(gatewayPort_, "tap-port");
        audit_.Name(home_, "home");
        audit_.Name(conf::REV, "version");  // a new version is no change of the wire
        audit_.Name(service_->Url(), "service-url");
        audit_.Name(resource_.Port(), "resource-port");
    }

    // A gateway of `mode` on the gateway port; its log's listening line.
    void startGateway(const std::string& mode, std::vector<std::string> args, const std::string& listening,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> all = {"-mod", mode, "-zon", "zone-1", "-sst", service_->Url(), "-gpt",
                                        listenPort_, "-hst", GatewayUrl(), "-tkn", kGatewayToken};
        all.insert(all.end(), args.begin(), args.end());
        env.emplace_back("INSTANCE_INDEX", "0");
        Process& p = StartAgent(all, std::move(env));
        roles_.emplace_back(mode, &p);
        ASSERT_TRUE(p.WaitForOutput(listening, kStart)) << p.Stdout();
        ASSERT_TRUE(Eventually([&] { return Curl("http://127.0.0.1:" + listenPort_ + "/health").status != 0; }));
    }
    void startPlainGateway() {
        startGateway("gateway", {"-lpt", listenPort_}, "gateway is listening on the port#");
    }
    // A server agent with its health listener.
    void startServer() {
        const std::string health = FreePort();
        audit_.Name(health, "server-health-port");
        roles_.emplace_back("server", &StartServer(resource_.Port(), "0", {"-hca", health}));
        healthPorts_.emplace_back("server", health);
    }
    // A client agent with its health listener and `more` flags.
    Process& startClient(const std::vector<std::string>& more = {"-tkn", AgentToken("a1")},
                         const std::string& as = "client") {
        const std::string health = FreePort();
        audit_.Name(health, "client-health-port");
        std::vector<std::string> args = more;
        args.insert(args.end(), {"-hca", health});
        Process& p = StartClient(args);
        audit_.Name(clientPort_, "client-port");
        roles_.emplace_back(as, &p);
        healthPorts_.emplace_back(as, health);
        return p;
    }

    // "/health" and "/metrics" of every role, normalised where a figure
    // of this run's machine shows.
    void recordAnswers() {
        auto ports = healthPorts_;
        ports.emplace_back(roles_.front().first, listenPort_);  // the gateway kind, started first
        for (const auto& [role, port] : ports)
            for (const char* path : {"/health", "/metrics"}) {
                const CurlAnswer a = Curl("http://127.0.0.1:" + port + path);
                audit_.Add(role + " answer " + path, answerText(a, path));
            }
    }
    static std::string answerText(const CurlAnswer& a, const std::string& path) {
        std::string out = "status " + std::to_string(a.status) + "\n";
        for (const char* h : {"Content-Type", "WWW-Authenticate"})
            if (a.header.has(h)) out += std::string(h) + ": " + a.header.get(h) + "\n";
        return out + (path == "/health" ? healthBody(a.body) : metricsBody(a.body));
    }
    // The members in order, with the figures of the machine (memory,
    // addresses, pid) and the usage figures replaced.
    static std::string healthBody(const std::string& body) {
        auto j = nlohmann::ordered_json::parse(body, nullptr, false);
        if (j.is_discarded()) return body + "\n";
        blankVolatile(j);
        return j.dump(1) + "\n";
    }
    static void blankVolatile(nlohmann::ordered_json& j) {
        static const std::set<std::string> volatileKeys = {
            "Alloc",     "TotalAlloc", "Sys",       "Lookups", "Mallocs",   "Frees",          "HeapAlloc",
            "HeapSys",   "HeapIdle",   "HeapInuse", "HeapReleased", "HeapObjects", "IP", "PID", "createdAt",
            "CreatedAt", "StartTime",  "startTime", "LastUsage", "lastUsage"};
        if (!j.is_object() && !j.is_array()) return;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (j.is_object() && volatileKeys.count(it.key())) *it = "<volatile>";
            else blankVolatile(*it);
        }
    }
    // Sample names and labels; the values of time and process figures
    // replaced.
    static std::string metricsBody(const std::string& body) {
        static const std::regex timed(R"(^((?:process_|go_|tq_service_call_seconds|tq_uptime)[^ ]*) .*$)");
        std::string out;
        std::istringstream in(body);
        for (std::string line; std::getline(in, line);) out += std::regex_replace(line, timed, "$1 <volatile>") + "\n";
        return out;
    }

    // What a process writes once another one has stopped: the role that
    // stops, and the text the other role writes `n` times in all then.
    struct Settled {
        std::string stopped, role, text;
        size_t n = 1;
    };
    // Stops the processes, the last started first, each once the others
    // have written what its stop makes them write, and checks the record.
    void finish(const std::string& scenario, const std::vector<Settled>& settled = {}) {
        for (auto it = roles_.rbegin(); it != roles_.rend(); ++it) {
            ASSERT_TRUE(Eventually([&] { return CatchesInterrupt(it->second->Pid()); }));
            Stop(*it->second);
            for (const auto& s : settled)
                if (s.stopped == it->first) await(role(s.role), s.text, s.n);
        }
        for (auto& [role, p] : roles_) {
            audit_.Add(role + " stdout", p->Stdout());
            audit_.Add(role + " stderr", p->Stderr());
        }
        audit_.Add("messages", tap_->Record());
        audit_.Check(scenario);
    }

    // Waits until the process wrote `text` `n` times in all.
    void await(const std::string& r, const std::string& text, size_t n = 1) { await(role(r), text, n); }
    static void await(Process& p, const std::string& text, size_t n = 1) {
        ASSERT_TRUE(WaitForCount(p, text, n, kStart)) << "waited for " << n << " x " << text << "\n" << p.Stdout();
    }
    Process& role(const std::string& r) {
        for (auto& [name, p] : roles_)
            if (name == r) return *p;
        throw std::runtime_error("no role " + r);
    }

    // The plain gateway's tunnels have ended `n` times in every process.
    void tunnelsEnded(size_t n) {
        await("gateway", "have been removed from the pools.", 2 * n);
        await("gateway", "has been removed from the pools.", 2 * n);
        await("server", "has been deleted.", 2 * n);
        await("client", "agent exiting TCP_REQUEST.", 2 * n);
    }
    // An application connection carrying bytes both ways.
    net::ConnPtr carry(const std::string& port, const std::string& text) {
        auto app = net::dial("127.0.0.1", port);
        EXPECT_EQ(RoundTrip(*app, text, 7), text);
        return app;
    }

    std::string listenPort_;  // where the gateway listens
    std::unique_ptr<WireTap> tap_;
    WireAudit audit_;
    EchoResource resource_;
    std::vector<std::pair<std::string, Process*>> roles_;  // in start order
    std::vector<std::pair<std::string, std::string>> healthPorts_;  // the agents' roles and health ports
};

TEST_F(WireAuditScenario, GatewayTunnelEndedCleanlyAndByACut) {
    startPlainGateway();
    startServer();
    startClient();
    auto clean = carry(clientPort_, "bytes both ways, ended cleanly");
    clean->close();
    tunnelsEnded(1);
    auto cut = carry(clientPort_, "bytes both ways, ended by a cut");
    cut->reset();
    tunnelsEnded(2);
    recordAnswers();
    finish("gateway_tunnel", {{"server", "gateway", "support connection for Server Agent Id#s1 has been deleted."}});
}

TEST_F(WireAuditScenario, RefusedToken) {
    startPlainGateway();
    startServer();
    Process& client = startClient({"-tkn", "not-a-token"});
    auto app = net::dial("127.0.0.1", clientPort_);
    EXPECT_EQ(RoundTrip(*app, "refused", 7), "");
    for (const char* said : {"the upgrade was refused with status 401", "error while adding the client inst.",
                             "serveConnection websocket: bad handshake"})
        await(client, said);
    await("gateway", "TQRequest authentication failed.");
    recordAnswers();
    finish("refused_token", {{"server", "gateway", "support connection for Server Agent Id#s1 has been deleted."}});
}

TEST_F(WireAuditScenario, GWClientTunnel) {
    clientPort_ = FreePort();
    audit_.Name(clientPort_, "client-port");
    startGateway("gw:client",
                 {"-grp", "g2", "-aid", "a1", "-tid", "s1", "-lpt", clientPort_, "-pbk", AgentCertFlag(), "-pks",
                  "unused"},
                 "client is listening on port# " + clientPort_);
    startServer();
    auto app = carry(clientPort_, "bytes both ways through the gw:client");
    app->close();
    await("gw:client", "have been removed from the pools.", 2);
    await("server", "has been deleted.", 2);
    recordAnswers();
    finish("gw_client_tunnel", {{"server", "gw:client", "admin channel for server agent# s1  has been deleted."}});
}

TEST_F(WireAuditScenario, GWServerTunnel) {
    startGateway("gw:server",
                 {"-aid", "s1", "-grp", "g2", "-pbk", AgentCertFlag(), "-pks", "unused", "-rht", "127.0.0.1", "-rpt",
                  resource_.Port()},
                 "gw:server is listening on the fuse-mode port# " + listenPort_);
    startClient();
    auto app = carry(clientPort_, "bytes both ways through the gw:server");
    app->close();
    await("gw:server", "have been removed from the pools.");
    await("gw:server", "exception occurred in server reading.");
    await("client", "agent exiting TCP_REQUEST.", 2);
    recordAnswers();
    finish("gw_server_tunnel");
}

TEST_F(WireAuditScenario, FileUploadAndDownload) {
    const fs::path served = fs::path(home_) / "served", local = fs::path(home_) / "local";
    fs::create_directories(served);
    fs::create_directories(local);
    startGateway("gw:server",
                 {"-aid", "s1", "-grp", "g2", "-pbk", AgentCertFlag(), "-pks", "unused", "-rht", "127.0.0.1", "-rpt",
                  resource_.Port()},
                 "gw:server is listening on the fuse-mode port# " + listenPort_, {{"TQ_TRANSFER_DIR", served.string()}});
    const std::string content = RandomBytes(100000, 5);
    WriteFile(local / "up", content);
    WriteFile(served / "down", content);
    Process& up = startClient({"-tkn", AgentToken("a1"), "-fup", (local / "up").string() + ":up.stored"}, "uploading client");
    await(up, "agent successfuly transfered the file.");
    Process& down = startClient({"-tkn", AgentToken("a1"), "-fdw", "down:" + (local / "down.got").string()}, "downloading client");
    await(down, "file transfer request completed.");
    EXPECT_TRUE(ReadFile(served / "up.stored") == content);
    EXPECT_TRUE(ReadFile(local / "down.got") == content);
    await("gw:server", "have been removed from the pools.", 2);
    // The downloading agent's close frame comes while the gw:server still
    // reads, or after it has ended the download.
    audit_.LeaveOut("gw:server", "client sent close signal.");
    recordAnswers();
    finish("file_transfer");
}

}  // namespace
}  // namespace tq::test
