#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "conf/http_client.h"
#include "conf/service_calls.h"
#include "net/http_kept.h"
#include "net/listener.h"
#include "service_stub.h"
#include "util/ossl.h"

namespace tq::conf {
namespace {

using testing::GatewayRecord;
using testing::Ready;
using testing::ServiceStub;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ServiceRequest, OnlyStatusesUpTo210AreSuccess) {
    Ready();
    ServiceStub stub;
    for (int status : {200, 201, 204, 210, 211, 226, 400, 404, 500}) {
        stub.answer("/s", status, "body-" + std::to_string(status));
        auto body = ServiceReq(NewRequest("GET", stub.url() + "/s"), util::Url());
        EXPECT_EQ(body.has_value(), status <= 210) << status;
        if (body && status != 204) {
            EXPECT_EQ(*body, "body-" + std::to_string(status));
        }
    }
}

TEST(ServiceRequest, HttpsTrustsTheRootNamedBySslCertFile) {
    const auto& pki = Ready();
    auto key = util::parsePvtKey(pki.file("service.key"), pki.passphrase);
    ServiceStub stub(net::TlsContext::serverFromPem(pki.file("service.crt"), util::RsaKeyPem(key.get())));
    stub.answer("/certs/service", 200, pki.file("service.crt"));
    const std::string url = stub.url("https");
    {
        ScopedEnv trust("SSL_CERT_FILE", (pki.dir + "/root.crt").c_str());
        EXPECT_EQ(ServiceReq(NewRequest("GET", url + "/certs/service"), util::Url()), pki.file("service.crt"));
        EXPECT_FALSE(Await(GetEncryptedKey(GatewayRecord(url), "abcd"))->empty());
    }
    ScopedEnv stranger("SSL_CERT_FILE", (pki.dir + "/stranger.crt").c_str());
    std::string log = testing::Captured([&] { EXPECT_FALSE(ServiceReq(NewRequest("GET", url + "/certs/service"), {})); });
    EXPECT_NE(log.find("Get \"" + url + "/certs/service\""), std::string::npos) << log;
}

TEST(ServiceProxy, DialsGoDirectOnlyWithoutAProxy) {
    Ready();
    struct Case {
        const char* proxy;
        bool used;
        const char* logged;
    };
    const Case cases[] = {
        {"", false, ""},
        {"http://127.0.0.1:3128", true, "proxy serivce (127.0.0.1) is found."},
        {"http://[::1]:3128", true, "proxy serivce (::1) is found."},
        {"http://localhost:3128", true, "is found."},
    };
    for (const auto& k : cases) {
        auto c = std::make_shared<Config>();
        if (*k.proxy) c->Proxy = util::Url::Parse(k.proxy);
        std::optional<util::Url> got;
        std::string log = testing::Captured([&] { got = ProxySetting(*c); });
        EXPECT_EQ(got.has_value(), k.used) << k.proxy;
        EXPECT_EQ(DialProxy(c)("ws://gateway/agent").value_or(""), k.used ? k.proxy : "");
        if (k.used) {
            EXPECT_EQ(got->String(), k.proxy);
            EXPECT_NE(log.find(k.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "") << k.proxy;
        }
    }
}

TEST(ServiceProxy, AProxyThatDoesNotResolveFailsTheDialNamingIt) {
    Ready();
    auto c = std::make_shared<Config>();
    c->Proxy = util::Url::Parse("http://user:secret@nohost.invalid:3128");
    std::string log = testing::Captured([&] {
        try {
            DialProxy(c)("ws://gateway/agent");
            ADD_FAILURE() << "the dial would go direct";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "proxy host nohost.invalid:3128 cannot be resolved.");
        }
    });
    EXPECT_EQ(log, "");
}

TEST(ServiceProxy, ServiceCallsKeepTheProxyEvenWhenItDoesNotResolve) {
    Ready();
    // The stub plays the proxy for a service whose name resolves nowhere.
    ServiceStub proxy;
    proxy.answer("/api/token/validate", 200, R"({"code":"192001"})");
    auto c = GatewayRecord("http://service.invalid:8080");
    c->Proxy = util::Url::Parse(proxy.url());
    auto status = Await(TokenValidation(c));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, "192001");
    EXPECT_EQ(proxy.seen().back().target, "http://service.invalid:8080/api/token/validate");

    ServiceStub service;
    service.answer("/api/token/validate", 200, R"({"code":"192001"})");
    auto unreachable = GatewayRecord(service.url());
    unreachable->Proxy = util::Url::Parse("http://nohost.invalid:3128");
    std::string log = testing::Captured([&] { EXPECT_FALSE(TokenValidation(unreachable)->recv()); });
    EXPECT_EQ(service.hits("/"), 0);
    EXPECT_FALSE(ProxySetting(*unreachable));
}

TEST(ServiceTimeouts, ASilentServiceNeverHoldsACallerPastItsBound) {
    Ready();
    // Accepts connections (the kernel completes them) and never answers.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    ScopedEnv bound("TQ_SERVICE_TIMEOUT", "0.5");
    auto c = GatewayRecord(url);
    c->OAuthURL = util::Url::Parse(url + "/oauth/token");
    // Each wait returns on its own; a hang would stop the test here.
    EXPECT_FALSE(TokenValidation(c)->recv());
    EXPECT_FALSE(TokenRefresh(c)->recv());
    EXPECT_EQ(UsageReporting(c)->recv()->at("status"), "TQ_UNAUTH");
    EXPECT_TRUE(GetEncryptedKey(c, "abcd")->recv()->empty());
    close(fd);
}

// Connections the stub saw the requests come on.
std::set<std::string> connectionsOf(const ServiceStub& stub) {
    std::set<std::string> from;
    for (const auto& s : stub.seen()) from.insert(s.from);
    return from;
}

// A burst from threads that did not send the last one finds the idle
// connections of those that did: kept connections are the process's, not a
// thread's, and only one stays, so a server that caps the connections of a
// source refuses none (a kept connection per thread would leave the last
// burst's open beside this one's).
TEST(ServiceRequest, KeptConnectionsCarryBurstsUnderTheServersCap) {
    Ready();
    constexpr int kThreads = 12, kBurst = 6, kRounds = 6;
    net::HttpServerOptions capped;
    capped.maxPendingPerSource = 10;
    ServiceStub stub(nullptr, capped);
    stub.answer("/q", 200, "yes");
    std::barrier sync(kThreads);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();
                if (t / kBurst == round % 2 && ServiceReq(NewRequest("GET", stub.url() + "/q"), {}, true) == "yes")
                    ++answered;
                sync.arrive_and_wait();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), kBurst * kRounds);
    EXPECT_EQ(stub.hits("/q"), kBurst * kRounds);  // none sent twice
    EXPECT_LT(connectionsOf(stub).size(), static_cast<size_t>(kBurst * kRounds));
}

// A server on 127.0.0.1 that answers "yes" to each request, except where
// `drop` names the connection (0, 1, ... in accept order) and request on it
// (0, 1, ...): there it closes the connection, without an answer when
// `before` is true, right after the answer otherwise; a connection of -1
// drops nothing. Otherwise a connection stays open until the client closes
// it or the test calls closeOpen(). Its accept loop and connection tasks
// run on threads of its own.
class DroppingServer {
public:
    struct Drop {
        int connection, request;
        bool before;
    };
    explicit DroppingServer(Drop drop) : drop_(drop), listener_(net::Listener::listen("127.0.0.1", "0")) {
        accepter_ = std::thread([this] {
            try {
                for (int n = 0;; ++n) {
                    auto c = listener_->accept();
                    std::lock_guard lk(mu_);
                    open_.push_back(c);
                    served_.emplace_back([this, c, n] { serve(*c, n); });
                }
            } catch (...) {
            }
        });
    }
    ~DroppingServer() {
        listener_->close();
        accepter_.join();
        closeOpen();
    }
    // Closes every connection open now, kept ones too, and returns once
    // their serving has ended, so that the client's next request finds its
    // kept connection closed by the server.
    void closeOpen() {
        std::lock_guard lk(mu_);
        for (auto& c : open_) c->close();
        for (auto& t : served_)
            if (t.joinable()) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + listener_->port() + "/q"; }
    int requests() const { return requests_; }
    int connections() const {
        std::lock_guard lk(mu_);
        return static_cast<int>(served_.size());
    }

private:
    void serve(net::Conn& c, int connection) {
        std::string in;
        char buf[4096];
        try {
            for (int request = 0;; ++request) {
                size_t end;
                while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                    size_t n = c.read(buf, sizeof buf);
                    if (n == 0) return c.close();
                    in.append(buf, n);
                }
                in.erase(0, end + 4);
                ++requests_;
                const bool here = connection == drop_.connection && request == drop_.request;
                if (here && drop_.before) return c.close();
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes";
                c.write(answer.data(), answer.size());
                if (here) return c.close();
            }
        } catch (...) {
            c.close();
        }
    }
    const Drop drop_;
    std::shared_ptr<net::Listener> listener_;
    std::atomic<int> requests_{0};
    mutable std::mutex mu_;
    std::vector<net::ConnPtr> open_;
    std::vector<std::thread> served_;
    std::thread accepter_;
};

// A kept connection the server has closed meanwhile is not a failure and
// carries nothing twice; requests that keep nothing each get a connection.
TEST(ServiceRequest, KeptConnectionsOutliveTheServersIdleClose) {
    Ready();
    // Earlier requests of the process leave a handle idle with a connection
    // to their server. Beside ours it overfills the handle's single place,
    // and which of the two libcurl closes then is its choice: the counts
    // below would depend on it, so that handle goes first.
    net::TakeKeptHandle();
    DroppingServer server({-1, -1, false});
    auto ask = [&](bool keep) { return ServiceReq(NewRequest("GET", server.url()), {}, keep) == "yes"; };
    ASSERT_TRUE(ask(true));
    ASSERT_TRUE(ask(true));
    EXPECT_EQ(server.connections(), 1);
    server.closeOpen();  // the server drops the idle connection
    EXPECT_TRUE(ask(true));
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_TRUE(ask(false));
    EXPECT_TRUE(ask(false));
    EXPECT_EQ(server.connections(), 4);
}

// A question that keeps connections and got no answer is asked once more on
// a new connection, whether the connection was kept (closed after the
// previous answer, or on the next question) or new (dropped unanswered, as
// a service at its cap for one source does); a request that keeps nothing
// is not repeated.
TEST(ServiceRequest, AQuestionLeftUnansweredIsAskedOnceMoreOnANewConnection) {
    Ready();
    struct Case {
        const char* what;
        DroppingServer::Drop drop;
        std::vector<bool> keeps;  // one request each, in turn
        int answered;
        std::pair<int, int> requests;  // the fewest and the most the server may see
        int connections;
    } cases[] = {
        {"kept, closed after the previous answer", {0, 0, false}, {true, true}, 2, {2, 2}, 2},
        // Whether the second question reaches the kept connection before a
        // new one is opened is libcurl's race; either way it is answered.
        {"kept, closed on the next question", {0, 1, true}, {true, true}, 2, {2, 3}, 2},
        {"new, dropped unanswered", {0, 0, true}, {true}, 1, {2, 2}, 2},
        {"keeping nothing, dropped unanswered", {0, 0, true}, {false}, 0, {1, 1}, 1},
    };
    for (const auto& k : cases) {
        DroppingServer server(k.drop);
        int answered = 0;
        testing::Captured([&] {
            for (bool keep : k.keeps) answered += ServiceReq(NewRequest("GET", server.url()), {}, keep) == "yes";
        });
        EXPECT_EQ(answered, k.answered) << k.what;
        EXPECT_GE(server.requests(), k.requests.first) << k.what;
        EXPECT_LE(server.requests(), k.requests.second) << k.what;
        EXPECT_EQ(server.connections(), k.connections) << k.what;
    }
}

TEST(ServiceTimeouts, TheBoundIsASettingWithASafeDefault) {
    const std::pair<const char*, long long> cases[] = {
        {nullptr, 30000}, {"", 30000}, {"5", 5000}, {"0.25", 250}, {"0", 30000}, {"-3", 30000}, {"ten", 30000},
        {"5s", 30000}};
    for (const auto& [value, ms] : cases) {
        ScopedEnv env("TQ_SERVICE_TIMEOUT", value);
        EXPECT_EQ(ServiceTimeout().count(), ms) << (value ? value : "unset");
    }
    ScopedEnv env("TQ_SERVICE_TIMEOUT", "2");
    EXPECT_GT(AnswerBound(), 2 * ServiceTimeout());
}

}  // namespace
}  // namespace tq::conf

namespace tq::conf {
namespace {

TEST(ServiceRequest, AddressesInLogLinesHideTheirPassword) {
    testing::Ready();
    auto c = testing::GatewayRecord("http://user:pw-secret@127.0.0.1:1");
    std::string log = testing::Captured([&] {
        EXPECT_TRUE(GetPublicKey(c)->recv()->empty());
        EXPECT_TRUE(GetPublicKeyUsrApi(c)->recv()->empty());
    });
    EXPECT_EQ(log.find("pw-secret"), std::string::npos) << log;
    EXPECT_NE(log.find("user:***@127.0.0.1:1/certs/service"), std::string::npos) << log;
    EXPECT_NE(log.find("GET http://user:***@127.0.0.1:1/api/pubkey"), std::string::npos) << log;
}

}  // namespace
}  // namespace tq::conf
