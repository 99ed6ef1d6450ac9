// The run loop and its jobs against a scripted service on 127.0.0.1. The
// loop ends the process, so those cases run in a child process each.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/run/operation.h"
#include "e2e/gateway_probes.h"
#include "e2e/metrics_text.h"
#include "e2e/service_store_support.h"
#include "e2e/tunnel_fixture.h"
#include "support/curl.h"
#include "net/http_server.h"
#include "util/chan.h"
#include "unit/conf/service_stub.h"

namespace tq::core {
namespace {

using conf::testing::Captured;
using conf::testing::GatewayRecord;
using conf::testing::Ready;
using conf::testing::ServiceStub;

class FakeRole : public AgentIntr {
public:
    explicit FakeRole(conf::ConfigPtr c) : c_(std::move(c)) {}
    conf::ConfigPtr Config() override { return c_; }
    void Fire(const FireDeadline&) override { std::fprintf(stderr, "role fired\n"); }
    void Hire() override {}

private:
    conf::ConfigPtr c_;
};

// Sends `sig` to this process once the run loop has taken over the signal,
// so the default action never ends the process first.
void interruptOnceWatched(int sig = SIGINT) {
    std::thread([sig] {
        for (;;) {
            struct sigaction sa {};
            ::sigaction(sig, nullptr, &sa);
            if (sa.sa_handler != SIG_DFL) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(::getpid(), sig);
    }).detach();
}

// A service that tells on standard error what each usage report carried;
// when no report may come, one ends the process with status 3.
std::unique_ptr<net::HttpServer> reportWitness(const std::string& cert, bool reportIsFault = false) {
    auto s = std::make_unique<net::HttpServer>([cert, reportIsFault](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/certs/service") return w.write(cert);
        if (reportIsFault) std::_Exit(3);
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        std::fprintf(stderr, "report received: lastUsage=%lld\n",
                     static_cast<long long>(body.is_object() ? body.value("lastUsage", -1LL) : -1LL));
        w.write(R"({"status":"TQ_GRANT"})");
    });
    s->start("127.0.0.1", "0");
    return s;
}

class RunLoop : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunLoop, InterruptFiresTheRoleSendsTheLastGatewayReportAndExitsZero) {
    const auto& pki = Ready();
    for (int sig : {SIGINT, SIGTERM}) {
        EXPECT_EXIT(
            {
                ::dup2(2, 1);
                auto witness = reportWitness(pki.file("service.crt"));
                auto c = GatewayRecord("http://127.0.0.1:" + witness->port());
                c->Duration = conf::DEFAULT_DURATION;
                c->Report->LastUsage = 100;
                interruptOnceWatched(sig);
                Operation(std::make_shared<FakeRole>(c));
            },
            ::testing::ExitedWithCode(0), "role fired.*report received: lastUsage=100.*system interrupted\\.")
            << "signal " << sig;
    }
}

TEST_F(RunLoop, AgentsSendNoLastReport) {
    const auto& pki = Ready();
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            auto witness = reportWitness(pki.file("service.crt"), true);
            auto c = GatewayRecord("http://127.0.0.1:" + witness->port());
            c->ClientType = "client";
            c->Duration = conf::DEFAULT_DURATION;
            c->Report->LastUsage = 100;
            interruptOnceWatched();
            Operation(std::make_shared<FakeRole>(c));
        },
        ::testing::ExitedWithCode(0), "role fired.*system interrupted\\.");
}

TEST_F(RunLoop, NonPositiveRefreshPeriodEndsAtOnceWithStatusZero) {
    Ready();
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            auto c = GatewayRecord("http://127.0.0.1:1");
            c->Duration = 0;
            Operation(std::make_shared<FakeRole>(c));
        },
        ::testing::ExitedWithCode(0), "non-positive interval");
}

TEST(RunLoopJobs, ReportPeriodIsAMinuteOnlyForTheGateway) {
    conf::Config c;
    for (auto [role, period] : {std::pair<const char*, int64_t>{"gateway", 60}, {"gw:client", conf::DEFAULT_DURATION},
                                {"gw:server", conf::DEFAULT_DURATION}, {"client", conf::DEFAULT_DURATION},
                                {"server", conf::DEFAULT_DURATION}}) {
        c.ClientType = role;
        EXPECT_EQ(UsageReportPeriodSeconds(c), period) << role;
    }
}

TEST(RunLoopJobs, UsageReportClearsTheCounterOnlyWhenGranted) {
    const auto& pki = Ready();
    struct Case {
        int status;
        const char* body;
        int64_t left;
        const char* logged;
    } cases[] = {
        {200, R"({"status":"TQ_GRANT"})", 0, "usage reported."},
        {200, R"({"status":"TQ_UNAUTH"})", 500,
         "service is invalid. Contact your TQ Service administrator for more detail. agent reporting will re-try in next 60 sec"},
        {226, R"({"status":"TQ_GRANT"})", 500, "will re-try in next 60 sec"},
    };
    for (const auto& k : cases) {
        ServiceStub stub;
        stub.answer("/certs/service", 200, pki.file("service.crt"));
        stub.answer("/reports/usage", k.status, k.body);
        auto c = GatewayRecord(stub.url());
        c->Report->LastUsage = 500;
        auto log = Captured([&] { UsageReportTask(c); });
        EXPECT_EQ(c->Report->LastUsage.load(), k.left) << k.body;
        EXPECT_NE(log.find("reporting usage.."), std::string::npos);
        EXPECT_NE(log.find(k.logged), std::string::npos) << log;
        EXPECT_EQ(stub.hits("/reports/usage"), 1);
    }
}

TEST(RunLoopJobs, LastReportOnlyForAGatewayThatCountedSomething) {
    const auto& pki = Ready();
    using std::chrono::milliseconds;
    struct Case {
        const char* role;
        int64_t usage;
        milliseconds left;  // of the stop's deadline
        int reports;
    } cases[] = {{"gateway", 10, STOP_BOUND, 1},
                 {"gateway", 0, STOP_BOUND, 0},
                 {"client", 10, STOP_BOUND, 0},
                 {"gw:server", 10, STOP_BOUND, 0},
                 {"gateway", 10, milliseconds(0), 0}};  // the stop has used its bound: none is sent
    for (const auto& k : cases) {
        ServiceStub stub;
        stub.answer("/certs/service", 200, pki.file("service.crt"));
        stub.answer("/reports/usage", 200, R"({"status":"TQ_UNAUTH"})");
        auto c = GatewayRecord(stub.url());
        c->ClientType = k.role;
        c->Report->LastUsage = k.usage;
        Captured([&] { LastReport(c, FireDeadline(k.left)); });
        EXPECT_EQ(stub.hits("/reports/usage"), k.reports) << k.role << " " << k.usage << " " << k.left.count();
        EXPECT_EQ(c->Report->LastUsage.load(), 0);  // cleared whatever the verdict
        EXPECT_TRUE(c->Report->LastReport().has_value());
    }
}

// A service that adds `meanwhile` to the record's counter while it holds
// each usage report (the bytes a gateway relays while the report is on its
// way), after `delay`, and keeps what each report carried.
class BusyWitness {
public:
    BusyWitness(const std::string& cert, int64_t meanwhile, std::chrono::milliseconds delay = {})
        : server_([this, cert, meanwhile, delay](net::ResponseWriter& w, net::Request& r) {
              if (r.path == "/certs/service") return w.write(cert);
              std::this_thread::sleep_for(delay);
              conf::ConfigPtr c = record();
              {
                  std::lock_guard lk(mu_);
                  carried_.push_back(nlohmann::json::parse(r.body).value("lastUsage", int64_t{-1}));
              }
              c->Report->LastUsage += meanwhile;
              w.write(R"({"status":"TQ_GRANT"})");
          }) {
        server_.start("127.0.0.1", "0");
        std::lock_guard lk(mu_);
        record_ = GatewayRecord("http://127.0.0.1:" + server_.port());
    }
    conf::ConfigPtr record() const {
        std::lock_guard lk(mu_);
        return record_;
    }
    std::vector<int64_t> carried() const {
        std::lock_guard lk(mu_);
        return carried_;
    }

private:
    conf::ConfigPtr record_;
    mutable std::mutex mu_;
    std::vector<int64_t> carried_;
    net::HttpServer server_;
};

TEST(RunLoopJobs, BytesCountedWhileAReportIsOnItsWayStayForTheNext) {
    const auto& pki = Ready();
    BusyWitness service(pki.file("service.crt"), 7);
    auto c = service.record();
    c->Report->LastUsage = 500;
    Captured([&] { UsageReportTask(c); });
    EXPECT_EQ(c->Report->LastUsage.load(), 7);
    Captured([&] { LastReport(c, FireDeadline(STOP_BOUND)); });
    EXPECT_EQ(c->Report->LastUsage.load(), 7);  // counted after the last report read the counter
    EXPECT_TRUE(c->Report->LastReport().has_value());
    EXPECT_EQ(service.carried(), (std::vector<int64_t>{500, 7}));
}

// A service that holds the last report: the stop waits for it only until
// its deadline, and what was not reported is dropped as for a refusal.
TEST(RunLoopJobs, TheLastReportWaitsOnlyForWhatIsLeftOfTheStop) {
    const auto& pki = Ready();
    util::Chan<bool> release;
    std::atomic<bool> answered{false};
    net::HttpServer service([&](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/certs/service") return w.write(pki.file("service.crt"));
        release.recvFor(std::chrono::seconds(30));  // let go by the test
        answered = true;
        w.write(R"({"status":"TQ_GRANT"})");
    });
    service.start("127.0.0.1", "0");
    auto c = GatewayRecord("http://127.0.0.1:" + service.port());
    c->Report->LastUsage = 10;
    Captured([&] { LastReport(c, FireDeadline(std::chrono::milliseconds(200))); });
    EXPECT_FALSE(answered) << "the stop waited past its deadline for the service";
    EXPECT_EQ(c->Report->LastUsage.load(), 0);
    EXPECT_TRUE(c->Report->LastReport().has_value());
    release.close();
}

// A tick that comes while the previous report is still on its way starts
// another: the two never carry the same bytes.
TEST(RunLoopJobs, OverlappingReportsCarryEachByteOnce) {
    const auto& pki = Ready();
    BusyWitness service(pki.file("service.crt"), 3, std::chrono::milliseconds(200));
    auto c = service.record();
    c->Report->LastUsage = 500;
    Captured([&] {
        std::thread first([&] { UsageReportTask(c); });
        std::thread second([&] { UsageReportTask(c); });
        first.join();
        second.join();
    });
    const auto carried = service.carried();
    ASSERT_EQ(carried.size(), 2u);
    EXPECT_EQ(carried[0] + carried[1] + c->Report->LastUsage.load(), 500 + 2 * 3);
    EXPECT_EQ(c->Report->LastUsage.load(), 3);
}

TEST(RunLoopJobs, TokenRefreshReplacesTheTokenOnlyWhenOneArrives) {
    Ready();
    struct Case {
        int status;
        const char* body;
        const char* token;
        const char* logged;
    } cases[] = {
        {200, R"({"access_token":"tok-7Qx","token_type":"bearer","expires_in":7200})", "tok-7Qx",
         "Token refreshed. The token will be expired in 120 minutes. Approx. 60 minutes to the next auto-refresh."},
        {500, "down", "old", "Triggering token Auto-Refresh.."},
    };
    for (const auto& k : cases) {
        ServiceStub stub;
        stub.answer("/oauth/token", k.status, k.body);
        auto c = GatewayRecord(stub.url());
        c->ClientType = "client";
        c->OAuthURL = util::Url::Parse(stub.url() + "/oauth/token");
        c->ClientId = "cid";
        c->ClientSecret = "csc";
        c->Duration = 3600;
        c->SetOAuthToken("old");
        auto log = Captured([&] { TokenRefreshTask(c); });
        EXPECT_EQ(c->OAuthToken(), k.token);
        EXPECT_NE(log.find(k.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("tok-7Qx"), std::string::npos) << "the token must not be logged";
    }
}

}  // namespace
}  // namespace tq::core

// The last report of a gateway that relayed bytes, through real processes.
namespace tq::test {
namespace {

class RunLoopTunnel : public TunnelFixture {
protected:
    // The lastUsage of every usage report the service received, in order.
    std::vector<long long> reportedUsages() const {
        static const std::regex report("usage of gateway zone-1:0 at \\S+ lastUsage (\\d+)");
        const std::string out = service_->Output();
        std::vector<long long> usages;
        for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it)
            usages.push_back(std::stoll((*it)[1]));
        return usages;
    }
    EchoResource resource_;
};

TEST_F(RunLoopTunnel, GatewayWithTrafficReportsItOnceMoreOnInterrupt) {
    StartServer(resource_.Port());
    Process& client = StartClient();
    {
        auto app = App();
        ASSERT_EQ(RoundTrip(*app, "bytes that the gateway counts", 8), "bytes that the gateway counts");
    }
    gateway_->Signal(SIGINT);
    auto status = gateway_->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(gateway_->Stdout().find("system interrupted."), std::string::npos) << gateway_->Stdout();
    gateway_.reset();

    // The grant at start carried nothing; the report on the way out carries the relayed bytes.
    auto usages = reportedUsages();
    ASSERT_EQ(usages.size(), 2u) << service_->Output();
    EXPECT_EQ(usages[0], 0);
    EXPECT_GT(usages[1], 0);

    // An agent sends no report of its own on the way out.
    client.Signal(SIGINT);
    auto clientStatus = client.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(clientStatus.has_value());
    EXPECT_EQ(*clientStatus, 0);
    EXPECT_EQ(reportedUsages().size(), 2u) << service_->Output();
}

// Reports every second while traffic flows, then the last one at the stop:
// the service's ledger holds exactly the bytes the gateway relayed.
class RunLoopReports : public RunLoopTunnel {
protected:
    RunLoopReports() { gatewayEnv_ = {{"TQ_USAGE_REPORT_SECONDS", "1"}}; }
};

TEST_F(RunLoopReports, TheLedgerHoldsEveryByteTheGatewayRelayed) {
    StartServer(resource_.Port());
    StartClient();
    {
        // Traffic flows across three periodic reports besides the grant at start.
        auto app = App();
        const std::string piece = RandomBytes(4096, 5);
        const auto bound = std::chrono::steady_clock::now() + kStart;
        while (reportedUsages().size() < 4 && std::chrono::steady_clock::now() < bound)
            ASSERT_EQ(RoundTrip(*app, piece, 512), piece);
        ASSERT_GE(reportedUsages().size(), 4u) << service_->Output();
    }
    ASSERT_TRUE(Eventually([&] { return HealthSessions(gatewayPort_) == 0; })) << gateway_->Stdout();
    // What the report carries: every data message the gateway read, both
    // ways; all were written on, so they are the bytes relayed.
    const auto samples = ParseMetrics(Curl("http://127.0.0.1:" + gatewayPort_ + "/metrics").body, home_);
    const double relayed = SampleValue(samples, "tq_relayed_bytes_total", {{"direction", "client_to_server"}}) +
                           SampleValue(samples, "tq_relayed_bytes_total", {{"direction", "server_to_client"}});
    ASSERT_GT(relayed, 0);

    gateway_->Signal(SIGINT);
    auto status = gateway_->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    gateway_.reset();
    const auto usages = reportedUsages();
    const auto ledger = AdminJson(*service_, {"usage"});
    ASSERT_EQ(ledger.size(), 1u) << ledger.dump();
    EXPECT_EQ(ledger[0]["gateway"], "zone-1:0");
    EXPECT_EQ(ledger[0]["bytes"].get<long long>(), static_cast<long long>(relayed)) << service_->Output();
    EXPECT_EQ(ledger[0]["reports"].get<size_t>(), usages.size()) << service_->Output();
    EXPECT_EQ(std::accumulate(usages.begin(), usages.end(), 0LL), static_cast<long long>(relayed));
}

}  // namespace
}  // namespace tq::test
