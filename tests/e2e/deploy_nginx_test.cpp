// deploy/nginx: nginx terminates TLS in front of a gateway serving plain
// HTTP; both agents dial wss:// through it with the test root trusted by
// SSL_CERT_FILE. The recipe closes a connection quiet for 60 s; a tunnel left
// idle for 90 s still carries bytes, and a new one still finds its server
// agent, because the gateway pings every connection every 30 s.
#include <cstdlib>

#include "e2e/deploy_fixture.h"

namespace tq::test {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

class DeployNginx : public DeployFixture {
protected:
    DeployNginx() : nginxPort_(FreePort()) { gatewayExtra_ = {"-hst", PublicUrl()}; }

    std::string PublicUrl() const { return "wss://127.0.0.1:" + nginxPort_ + "/agent"; }

    void SetUp() override {
        // The agents inherit it: the roots their wss:// dials trust.
        ::setenv("SSL_CERT_FILE", (TestPki().dir + "/root.crt").c_str(), 1);
        DeployFixture::SetUp();
    }
    void TearDown() override {
        DeployFixture::TearDown();
        ::unsetenv("SSL_CERT_FILE");
    }

    void StartNginx() {
        const Pki& pki = TestPki();
        const std::string dir = home_ + "/nginx";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/key.pass") << pki.passphrase << "\n";
        std::ofstream(dir + "/tq-gateway.conf") << Recipe(
            "nginx/tq-gateway.conf",
            {{"listen 443 ssl;", "listen 127.0.0.1:" + nginxPort_ + " ssl;"},
             {"server 127.0.0.1:7990;", "server 127.0.0.1:" + gatewayPort_ + ";"},
             {"/etc/ssl/tq/gateway.crt;", pki.dir + "/service.crt;"},
             {"/etc/ssl/tq/gateway.key;", pki.dir + "/service.key;\n    ssl_password_file " + dir + "/key.pass;"},
             {"proxy_read_timeout 60s;", "proxy_read_timeout 60s;"}});  // shorter than the idle time below
        std::ofstream(dir + "/nginx.conf")
            << "daemon off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log info;\n"
            << "events { worker_connections 256; }\nhttp {\n  access_log " << dir << "/access.log;\n"
            << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
            << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
            << "  scgi_temp_path " << dir << "/scgi;\n  include " << dir << "/tq-gateway.conf;\n}\n";
        StartHelper(kNginx, {"-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"}, nginxPort_);
    }

    EchoResource resource_;
    std::string nginxPort_;
};

TEST_F(DeployNginx, AnIdleTunnelThroughTheTlsProxySurvives) {
    ASSERT_NO_FATAL_FAILURE(StartNginx());
    StartServer(resource_.Port(), "0", {"-hst", PublicUrl()});
    StartClient({"-tkn", AgentToken("a1"), "-hst", PublicUrl()});

    auto app = App();
    const std::string first = RandomBytes(256 << 10, 7);
    ASSERT_TRUE(RoundTrip(*app, first, 4096) == first) << gateway_->Stdout();

    std::this_thread::sleep_for(std::chrono::seconds(90));

    const std::string later = RandomBytes(64 << 10, 8);
    EXPECT_TRUE(RoundTrip(*app, later, 4096) == later) << gateway_->Stdout();
    auto fresh = App();
    EXPECT_EQ(RoundTrip(*fresh, "a new tunnel after the pause", 64), "a new tunnel after the pause")
        << gateway_->Stdout();
    EXPECT_EQ(Occurrences(*gateway_, "support connection for Server Agent Id#"), 0u) << gateway_->Stdout();
}

}  // namespace
}  // namespace tq::test
