// A whole tunnel of real processes the way a guarded deployment runs it: the
// gateway serving TLS, both agents dialling "wss" through an HTTP CONNECT
// proxy with the test root trusted through their environment, and the
// service reached over HTTPS through the same proxy. Also a gateway whose
// service falls silent: admission is refused within the call bound. Tasks:
// the test thread drives; the proxy has an accepting thread and two pump
// threads per tunnel, all ended by its destructor.
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>

#include "e2e/tunnel_fixture.h"
#include "net/dial.h"
#include "net/listener.h"
#include "net/ws/error.h"
#include "unit/core/gateway_peer.h"

namespace tq::test {
namespace {

// An HTTP CONNECT proxy on 127.0.0.1 that records the targets it was asked
// for and pumps bytes both ways. Anything but CONNECT gets 405.
class ConnectProxy {
public:
    ConnectProxy() : listener_(net::Listener::listen("127.0.0.1", "0")) {
        accepting_ = std::thread([this] {
            try {
                for (;;) {
                    auto c = listener_->accept();
                    std::lock_guard lk(mu_);
                    conns_.push_back(c);
                    threads_.emplace_back([this, c] { serve(c); });
                }
            } catch (...) {
            }
        });
    }
    ~ConnectProxy() {
        listener_->close();
        accepting_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(mu_);
            closing_ = true;
            for (auto& c : conns_) c->close();
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + listener_->port(); }
    std::set<std::string> Targets() {
        std::lock_guard lk(mu_);
        return targets_;
    }

private:
    void serve(const net::ConnPtr& client) {
        try {
            std::string head;
            char b;
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && client->read(&b, 1) == 1)
                head += b;
            static const std::regex line("^CONNECT ([^ :]+):([0-9]+) HTTP/1\\.[01]\r\n");
            std::smatch m;
            if (!std::regex_search(head, m, line)) {
                const char no[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
                client->write(no, sizeof no - 1);
                return client->close();
            }
            auto upstream = net::dial(m[1], m[2]);
            {
                std::lock_guard lk(mu_);
                targets_.insert(m[1].str() + ":" + m[2].str());
                if (closing_) return upstream->close();
                conns_.push_back(upstream);
                threads_.emplace_back([client, upstream] { pump(*upstream, *client); });
            }
            const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
            client->write(ok, sizeof ok - 1);
            pump(*client, *upstream);
        } catch (...) {
            client->close();
        }
    }
    static void pump(net::Conn& from, net::Conn& to) {
        char buf[16384];
        try {
            for (size_t n; (n = from.read(buf, sizeof buf)) > 0;) to.write(buf, n);
        } catch (...) {
        }
        from.close();
        to.close();
    }

    std::shared_ptr<net::Listener> listener_;
    std::thread accepting_;
    std::mutex mu_;
    std::vector<net::ConnPtr> conns_;
    std::vector<std::thread> threads_;
    std::set<std::string> targets_;
    bool closing_ = false;
};

// The tunnel fixture's processes and helpers, with a gateway, service and
// agents of this test's own kind.
class SecureTunnel : public TunnelFixture {
protected:
    void SetUp() override {
        TestPki();
        home_ = MakeTempDir("secure-tunnel");
        gatewayPort_ = FreePort();
    }
    void TearDown() override {
        for (auto& p : agents_) Stop(*p);
        if (gateway_) Stop(*gateway_);
        if (service_) service_->Stop();
        std::filesystem::remove_all(home_);
    }

    void StartService(bool tls) {
        ServiceOptions so;
        so.tls = tls;
        so.staticTokens = {kGatewayToken};
        so.agents = {"  - {id: a1, groups: [g2]}", "  - {id: s1, groups: [g2]}"};
        service_ = std::make_unique<ServiceProcess>(so);
    }
    std::string Url(bool tls) const { return (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + gatewayPort_ + "/agent"; }

    // A gateway serving TLS on its local port with the service certificate
    // (its key unlocked into a file), or plain HTTP.
    void StartGateway(bool tls, std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> args = {"-mod", "gateway", "-zon", "zone-1", "-sst", service_->Url(),
                                         "-lpt", gatewayPort_, "-gpt", tls ? FreePort() : gatewayPort_,
                                         "-hst", Url(tls), "-tkn", kGatewayToken};
        if (tls) {
            const std::string key = home_ + "/tls.key";
            const std::string cmd = "openssl rsa -in " + TestPki().dir + "/service.key -passin pass:" +
                                    TestPki().passphrase + " -out " + key + " 2>/dev/null";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            args.insert(args.end(), {"-tls", "-tlp", key, "-tlb", TestPki().dir + "/service.crt"});
        }
        gateway_ = process(args, std::move(env));
        ASSERT_TRUE(gateway_->WaitForOutput("gateway is listening on the port#", kStart)) << gateway_->Stdout();
        ASSERT_TRUE(Eventually([&] {
            try {
                return net::dial("127.0.0.1", gatewayPort_) != nullptr;
            } catch (const net::NetError&) {
                return false;
            }
        })) << gateway_->Stdout();
    }
    Process& StartAgent(const std::vector<std::string>& args) { return *agents_.emplace_back(process(args, {})); }

private:
    // Trusts the test root through the environment; no proxy from it.
    std::unique_ptr<Process> process(const std::vector<std::string>& args,
                                     std::vector<std::pair<std::string, std::string>> env) const {
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = args;
        o.env = std::move(env);
        o.env.emplace_back("HOME", home_);
        o.env.emplace_back("SSL_CERT_FILE", TestPki().dir + "/root.crt");
        o.env.emplace_back("INSTANCE_INDEX", "0");
        o.unsetEnv = {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "http_proxy", "https_proxy", "HTTPS_PROXY",
                      "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
        return std::make_unique<Process>(o);
    }
};

TEST_F(SecureTunnel, WssThroughAConnectProxyWithTheServiceOverHttps) {
    StartService(true);
    ASSERT_NO_FATAL_FAILURE(StartGateway(true));
    ConnectProxy proxy;
    EchoResource resource;
    const std::vector<std::string> common = {"-hst", Url(true), "-grp", "g2", "-pbk", AgentCertFlag(), "-pks", "unused",
                                             "-pxy", proxy.Url()};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), common.begin(), common.end());
        return args;
    };
    Process& server = StartAgent(with({"-mod", "server", "-aid", "s1", "-tkn", AgentToken("s1"), "-zon", "zone-1",
                                       "-sst", service_->Url(), "-rht", "127.0.0.1", "-rpt", resource.Port()}));
    ASSERT_TRUE(server.WaitForOutput("super connection established for gateway inst#0", kStart)) << server.Stdout();
    const std::string clientPort = FreePort();
    Process& client =
        StartAgent(with({"-mod", "client", "-aid", "a1", "-tkn", AgentToken("a1"), "-tid", "s1", "-lpt", clientPort}));
    ASSERT_TRUE(client.WaitForOutput("client is listening on port# " + clientPort, kStart)) << client.Stdout();

    auto app = net::dial("127.0.0.1", clientPort);
    const std::string sent = RandomBytes(1 << 20, 7);
    const std::string back = RoundTrip(*app, sent, 4096);
    EXPECT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent) << "bytes differ";

    // The gateway dials went through the proxy, as did the service calls.
    const std::string serviceHostPort = service_->Url().substr(std::string("https://").size());
    const auto targets = proxy.Targets();
    EXPECT_TRUE(targets.count("127.0.0.1:" + gatewayPort_));
    EXPECT_TRUE(targets.count(serviceHostPort));
    for (Process* p : {&server, &client})
        EXPECT_NE(p->Stdout().find("proxy serivce (127.0.0.1) is found."), std::string::npos) << p->Stdout();
}

TEST_F(SecureTunnel, SilentServiceRefusesAdmissionWithinItsBound) {
    StartService(false);
    // A short bound, so the refusal comes long before the dial's own 45 s.
    ASSERT_NO_FATAL_FAILURE(StartGateway(false, {{"TQ_SERVICE_TIMEOUT", "1"}}));
    service_->Suspend(true);
    conf::Config agent;
    agent.GatewayHost = util::Url::Parse(Url(false));
    agent.ClientType = "admin";
    agent.Id = "s1";
    agent.GroupID = "g2";
    agent.ReferenceID = "0";
    agent.SetOAuthToken(AgentToken("s1"));
    agent.Ip = std::vector<std::string>{"127.0.0.1"};
    try {
        core::test::DialAgent(Url(false), agent);
        ADD_FAILURE() << "admitted without a token check";
    } catch (const net::ws::HandshakeError& e) {
        EXPECT_EQ(e.status(), 401) << e.what();
    }
    service_->Suspend(false);
    EXPECT_NE(gateway_->Stdout().find("authentication failed. verify oauth token and zone id."), std::string::npos)
        << gateway_->Stdout();
}

}  // namespace
}  // namespace tq::test
