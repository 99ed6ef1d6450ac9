// tq-service's store across restarts, crashes, a full disk, instances that
// share it and gateways that stop reporting.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/service_store_support.h"
#include "support/files.h"
#include "support/shell.h"

namespace tq::test {
namespace {

// Reports per gateway key in the ledger.
std::map<std::string, int64_t> ledger(const ServiceProcess& s) {
    std::map<std::string, int64_t> out;
    for (const auto& row : AdminJson(s, {"usage"})) out[row["gateway"]] = row["reports"];
    return out;
}

TEST(ServiceStore, IssuedTokensOutliveARestartAndAReportSentAgainCountsOnce) {
    auto first = std::make_unique<ServiceProcess>();
    auto agent = ServiceRecord("server", first->Url(), "");
    agent->OAuthURL = util::Url::Parse(first->Url() + "/oauth/token");
    agent->ClientId = "agent-client";
    agent->ClientSecret = "agent-secret";
    auto oauth = conf::Await(conf::TokenRefresh(agent));
    ASSERT_TRUE(oauth);
    const std::string body = UsageBody(first->Url(), "gw", "0", 1234);
    ASSERT_TRUE(Granted(PostReport(first->Url(), body)));
    ASSERT_TRUE(Granted(PostReport(first->Url(), body)));  // the answer was lost: sent again

    ServiceOptions same;
    same.store = first->Store();
    first.reset();
    ServiceProcess second(same);
    EXPECT_EQ(ValidationCode(second.Url(), oauth->AccessToken, "a9"), "192001");
    EXPECT_TRUE(Granted(PostReport(second.Url(), body)));
    const auto rows = AdminJson(second, {"usage"});
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["gateway"], "gw:0");
    EXPECT_EQ(rows[0]["zone"], "zone-1");
    EXPECT_EQ(rows[0]["bytes"], 1234);
    EXPECT_EQ(rows[0]["reports"], 1);
    EXPECT_TRUE(rows[0]["first"].is_string() && rows[0]["last"].is_string());
    const Ran csv = second.Admin({"usage", "--by", "day", "--format", "csv"});
    EXPECT_EQ(csv.out.rfind("DAY,GATEWAY,ZONE,BYTES,REPORTS,FIRST,LAST\r\n", 0), 0u) << csv.out;
    EXPECT_NE(csv.out.find(",gw:0,zone-1,1234,1,"), std::string::npos) << csv.out;
}

TEST(ServiceStore, AReportSentAgainLateIsStillCountedOnce) {
    // One instance takes handshakes of up to ten hours, the other of ten
    // minutes: the second sees a report the first granted an hour after it
    // was sealed, as when a gateway sends a report again after a long outage.
    ServiceOptions lenient, usual;
    lenient.moreSettings = {"handshake_minutes: 600"};
    ServiceProcess a(lenient);
    usual.store = a.Store();
    ServiceProcess b(usual);
    const auto hourAgo = util::Clock::now() - std::chrono::hours(1);
    const std::string body = UsageBody(a.Url(), "gw", "0", 42, hourAgo);
    ASSERT_TRUE(Granted(PostReport(a.Url(), body)));
    EXPECT_TRUE(Granted(PostReport(b.Url(), body)));
    const auto fresh = PostReport(b.Url(), UsageBody(b.Url(), "gw", "0", 42, hourAgo));
    EXPECT_EQ(fresh.StatusCode, 400);
    EXPECT_NE(fresh.Body.find("handshake rejected: token has expired on "), std::string::npos) << fresh.Body;
    EXPECT_EQ(ledger(a), (std::map<std::string, int64_t>{{"gw:0", 1}}));
}

TEST(ServiceStore, AGatewayThatStoppedReportingLeavesTheList) {
    // Two instances on one store: one keeps gateways for an hour, the other
    // for a second, so the same instance is live for one and gone for the other.
    ServiceOptions patient, strict;
    patient.moreSettings = {"gateway_expiry_seconds: 3600"};
    ServiceProcess a(patient);
    strict.store = a.Store();
    strict.moreSettings = {"gateway_expiry_seconds: 1"};
    ServiceProcess b(strict);
    ASSERT_TRUE(Granted(PostReport(a.Url(), UsageBody(a.Url(), "gw", "7", 1))));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    auto listed = [](const std::string& url) {
        auto agent = ServiceRecord("server", url, "token-of-s1");
        const std::string handshake = "list";
        auto sealed = conf::Await(conf::GetEncryptedKey(agent, handshake));
        schema::GatewayReport report;
        report.EncryptedData = sealed.value_or("");
        auto list = conf::Await(conf::ExchangeGatewayList(agent, report.JSONText(), handshake));
        return list ? list->count("gw:7") : size_t(99);
    };
    EXPECT_EQ(listed(a.Url()), 1u);
    EXPECT_EQ(listed(b.Url()), 0u);
    EXPECT_EQ(AdminJson(a, {"gateways"})[0]["live"], true);
    const auto gone = AdminJson(b, {"gateways"});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["key"], "gw:7");
    EXPECT_EQ(gone[0]["address"], "http://127.0.0.1:7990");
    EXPECT_EQ(gone[0]["live"], false);
}

TEST(ServiceStore, AKillDuringABurstLosesNoGrantAndCountsNoneTwice) {
    ServiceProcess service;
    const std::string url = service.Url();  // the threads' address; the restarted service has another
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> granted;  // gateway key, body
    std::atomic<int> grants{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t)
        load.emplace_back([&, t] {
            for (int i = 0; i < 400 && !stop; ++i) {
                const std::string gtw = "burst" + std::to_string(t), ref = std::to_string(i);
                std::string body;
                try {
                    body = UsageBody(url, gtw, ref, i + 1);
                } catch (const std::exception&) {
                    return;  // the service is gone
                }
                if (!Granted(PostReport(url, body))) return;
                std::lock_guard lk(mu);
                granted.emplace_back(gtw + ":" + ref, body);
                ++grants;
            }
        });
    for (int t = 0; t < 2; ++t)
        load.emplace_back([&] {
            while (!stop && ValidationCode(url, "token-of-s1", "s1") == "192001") {
            }
        });
    for (int i = 0; i < 3000 && grants < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int beforeKill = grants.load();
    service.KillAndRestart();
    stop = true;
    for (auto& th : load) th.join();
    ASSERT_GE(beforeKill, 40);

    const auto rows = ledger(service);
    for (const auto& [key, body] : granted) {
        auto it = rows.find(key);
        ASSERT_NE(it, rows.end()) << key << " was granted but is not in the ledger";
        EXPECT_EQ(it->second, 1) << key;
    }
    for (const auto& [key, n] : rows) EXPECT_EQ(n, 1) << key;
    // Sent again after the restart: answered alike, still counted once.
    for (size_t i = 0; i < 5 && i < granted.size(); ++i) EXPECT_TRUE(Granted(PostReport(service.Url(), granted[i].second)));
    EXPECT_EQ(ledger(service).size(), rows.size());
    const auto check = Shell("sqlite3 '" + service.Store().substr(7) + "' 'PRAGMA integrity_check'");
    EXPECT_EQ(check.out, "ok\n");
}

TEST(ServiceStore, AStoreThatCannotBeWrittenGrantsNothing) {
    // A limit on the size of the process's files stands for a full disk: the
    // start fits, the reports soon do not.
    ServiceOptions o;
    o.fileSizeLimit = 1024 * 1024;
    ServiceProcess service(o);
    int granted = 0, refused = 0;
    for (int i = 0; i < 2000 && refused < 3; ++i) {
        const auto r = PostReport(service.Url(), UsageBody(service.Url(), "full", std::to_string(i), 10));
        if (Granted(r)) {
            ++granted;
        } else {
            ++refused;
            EXPECT_EQ(r.StatusCode, 503) << r.Body;
            EXPECT_NE(r.Body.find("the store is unavailable"), std::string::npos) << r.Body;
        }
    }
    ASSERT_EQ(refused, 3) << "the store never filled up";
    // The gateway's own call sees a refusal, so it keeps counting.
    auto gw = ServiceRecord("gateway", service.Url(), "static-gw-token");
    gw->GatewayID = "full";
    gw->ReferenceID = "x";
    EXPECT_EQ(conf::Await(conf::UsageReporting(gw))->at("status"), "TQ_UNAUTH");
    // Validations still answer; the ledger holds exactly the granted reports.
    EXPECT_EQ(ValidationCode(service.Url(), "token-of-s1", "s1"), "192001");
    service.Stop();
    int64_t inLedger = 0;
    for (const auto& [key, n] : ledger(service)) inLedger += n;
    EXPECT_EQ(inLedger, granted);
    EXPECT_NE(service.Output().find("store failed:"), std::string::npos);
}

}  // namespace
}  // namespace tq::test

namespace tq::test {
namespace {

TEST(ServiceStore, TheExampleSettingsServeHealthAndMetrics) {
    const auto& pki = TestPki();
    const std::string state = pki.dir + "/../example-state-" + std::to_string(::getpid());
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);
    std::string yaml = ReadFile(std::string(TQ_SOURCE_DIR) + "/deploy/examples/tq-service.yml");
    const std::pair<std::string, std::string> subs[] = {{"0.0.0.0:8443", "127.0.0.1:0"},
                                                        {"/etc/tq-service", pki.dir},
                                                        {"/var/lib/tq-service", state},
                                                        {"SERVICE_KEY_PASS", "TQ_TEST_SERVICE_PASS"}};
    for (const auto& [from, to] : subs)
        for (size_t at; (at = yaml.find(from)) != std::string::npos;) yaml.replace(at, from.size(), to);
    ServiceOptions o;
    o.tls = true;
    o.settingsText = yaml;
    setenv("SSL_CERT_FILE", (pki.dir + "/root.crt").c_str(), 1);
    ServiceProcess service(o);
    EXPECT_TRUE(std::filesystem::exists(state + "/tq-service.db"));
    EXPECT_NE(service.Output().find("store sqlite:" + state + "/tq-service.db at schema version 1"), std::string::npos)
        << service.Output();

    auto get = [&](const std::string& path) {
        return conf::GetHTTPClientPxyOpt(util::Url()).Do(conf::NewRequest("GET", service.Url() + path));
    };
    const auto health = get("/health");
    EXPECT_EQ(health.StatusCode, 200);
    EXPECT_EQ(nlohmann::json::parse(health.Body)["status"], "ok");
    EXPECT_EQ(ValidationCode(service.Url(), "forged", "a1"), "192401");
    const std::string metrics = get("/metrics").Body;
    for (const char* series : {"tq_service_requests_total{route=\"/api/token/validate\",outcome=\"ok\"} 1",
                               "tq_service_requests_total{route=\"/health\",outcome=\"ok\"} 1",
                               "tq_service_validation_seconds_count{kind=\"token\"} 1", "tq_build_info{"})
        EXPECT_NE(metrics.find(series), std::string::npos) << series << "\n" << metrics;
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tq::test
