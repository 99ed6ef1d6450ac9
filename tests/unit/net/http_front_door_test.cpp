// The bounds of HttpServer's front door: request time-out, caps on the
// connections being served, body limits per route, header field size, and
// what stop() and serve() wait for.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "http_test_client.h"
#include "net/http_server.h"
#include "support/within.h"
#include "util/log.h"

namespace tq::net {
namespace {

using namespace std::chrono_literals;

void send(Conn& c, const std::string& bytes) { c.write(bytes.data(), bytes.size()); }

// True when the server ends the connection within `bound` without a byte.
bool endedWithoutAnswer(Conn& c, std::chrono::milliseconds bound = 5s) {
    c.setReadDeadline(Clock::now() + bound);
    char b;
    try {
        return c.read(&b, 1) == 0;
    } catch (const NetError& e) {
        return !e.timeout();
    }
}

// Handlers that park until the test lets them go, counting who came.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> held{0}, taken{0};

    Handler hold() {
        return [this](ResponseWriter& w, Request&) {
            ++held;
            opened.wait();
            w.write("released");
        };
    }
    Handler take() {
        return [this](ResponseWriter& w, Request&) {
            Hijacked h = w.hijack();
            ++taken;
            opened.wait();
            h.conn->write("bye", 3);
            h.conn->close();
        };
    }
};

using test::Within;

const char* const kGetHold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
const char* const kGetTake = "GET /take HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(FrontDoor, ConnectionsBeingServedAreCappedPerProcessAndPerSource) {
    util::Init("gateway", "0", false);
    Gate gate;
    auto routes = std::make_shared<ServeMux>();
    routes->handle("/hold", gate.hold());
    routes->handle("/take", gate.take());
    routes->handle("/ok", [](ResponseWriter& w, Request&) { w.write("ok"); });
    HttpServerOptions opts;
    opts.maxPending = 3;
    opts.maxPendingPerSource = 2;
    HttpServer server(routes, opts);
    server.start("127.0.0.1", "0");
    const std::string port = server.port();
    ::testing::internal::CaptureStdout();

    // Hijacked connections are no longer the server's: three from one source.
    std::vector<std::shared_ptr<TcpConn>> taken;
    for (int i = 0; i < 3; ++i) {
        send(*taken.emplace_back(testing::dialFrom("127.0.0.1", port)), kGetTake);
        ASSERT_TRUE(Within(5s, [&] { return gate.taken == i + 1; }));
    }
    std::vector<std::shared_ptr<TcpConn>> held;
    for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2"}) {
        send(*held.emplace_back(testing::dialFrom(source, port)), kGetHold);
        ASSERT_TRUE(Within(5s, [&] { return gate.held == int(held.size()); })) << source;
    }
    auto overSource = testing::dialFrom("127.0.0.1", port);  // its source holds two
    EXPECT_TRUE(endedWithoutAnswer(*overSource));
    auto overProcess = testing::dialFrom("127.0.0.3", port);  // three are being served
    EXPECT_TRUE(endedWithoutAnswer(*overProcess));

    gate.open.set_value();
    for (auto& c : held) {
        EXPECT_EQ(testing::readAnswer(*c).body, "released");
    }
    for (auto& c : taken) {
        char buf[8];
        EXPECT_EQ(c->read(buf, sizeof buf), 3u);
    }
    held.clear();
    ASSERT_TRUE(Within(5s, [&] {  // the freed room takes new connections again
        auto c = testing::dialFrom("127.0.0.1", port);
        send(*c, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
        return testing::readAnswer(*c).status == 200;
    }));

    std::this_thread::sleep_for(3s);  // the burst's second line is due a second after its first
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[http: too many pending connections; refused one from 127.0.0.1]"), std::string::npos) << out;
    // At least the one over the process cap; the dials that waited for the
    // freed room may add to the count.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[http: too many pending connections; refused [1-9][0-9]* more in the last second\])")))
        << out;
}

TEST(FrontDoor, ReadTimeoutCoversEachWholeRequestButNotAHijackedConnection) {
    auto routes = std::make_shared<ServeMux>();
    routes->handle("/ok", [](ResponseWriter& w, Request& r) { w.write("ok " + r.body); });
    routes->handle("/late", [](ResponseWriter& w, Request&) {
        Hijacked h = w.hijack();
        std::this_thread::sleep_for(500ms);  // well past the time-out
        h.conn->write("late", 4);
        h.conn->close();
    });
    HttpServerOptions opts;
    opts.readTimeout = 200ms;
    HttpServer server(routes, opts);
    server.start("127.0.0.1", "0");

    // Bytes arriving every 50 ms do not stretch the time a request may take.
    auto trickled = [&](const std::string& head, const std::string& slow) {
        auto c = testing::dialFrom("127.0.0.1", server.port());
        send(*c, head);
        std::thread drip([c, slow] {
            try {
                for (char ch : slow) {
                    std::this_thread::sleep_for(50ms);
                    c->write(&ch, 1);
                }
            } catch (const NetError&) {
            }
        });
        const bool ended = endedWithoutAnswer(*c);
        c->close();
        drip.join();
        return ended;
    };
    EXPECT_TRUE(trickled("", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")) << "header";
    EXPECT_TRUE(trickled("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n", std::string(20, 'b'))) << "body";

    auto idle = testing::dialFrom("127.0.0.1", server.port());
    send(*idle, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testing::readAnswer(*idle).status, 200);
    EXPECT_TRUE(endedWithoutAnswer(*idle)) << "idle before the next request";

    auto hijacked = testing::dialFrom("127.0.0.1", server.port());
    send(*hijacked, "GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[8];
    EXPECT_EQ(hijacked->read(buf, sizeof buf), 4u);
}

TEST(FrontDoor, BodiesAreReadOnlyByRoutesThatTakeThemAndOnlyUpToTheirLimit) {
    auto routes = std::make_shared<ServeMux>();
    auto echo = [](ResponseWriter& w, Request& r) { w.write("got " + std::to_string(r.body.size())); };
    routes->handle("/small", echo, 16);
    routes->handle("/none", echo, 0);
    routes->handle("/form", echo);
    HttpServer server(routes);
    server.start("127.0.0.1", "0");
    HttpServer single(echo);  // one handler: the options' limit
    single.start("127.0.0.1", "0");

    const std::string big(kDefaultBodyLimit + 1, 'x');
    struct Case {
        const char* name;
        const HttpServer& to;
        std::string bytes;  // an over-long body is announced, never sent
        int status;
        std::string body;
        bool closes;
    };
    const Case cases[] = {
        {"within the limit", server, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'a'),
         200, "got 16", false},
        {"announced over the limit", server, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413,
         "413 Request Entity Too Large", true},
        {"chunked past the limit", server,
         "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'a') + "\r\n1\r\n",
         413, "413 Request Entity Too Large", true},
        {"route that takes none", server, "POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200, "got 0",
         true},
        {"no 100 Continue where none is taken", server,
         "POST /none HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 200, "got 0", true},
        {"no route", server, "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 404,
         "404 page not found\n", true},
        {"default route limit", server,
         "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", 413,
         "413 Request Entity Too Large", true},
        {"single handler limit", single,
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", 413,
         "413 Request Entity Too Large", true},
        {"no body on a route that takes none", server, "GET /none HTTP/1.1\r\nHost: x\r\n\r\n", 200, "got 0", false},
    };
    for (const auto& tc : cases) {
        testing::RawClient c(tc.to.port());
        c.send(tc.bytes);
        testing::Answer a = c.read();
        EXPECT_EQ(a.status, tc.status) << tc.name;
        EXPECT_EQ(a.body, tc.body) << tc.name;
        if (tc.closes) {
            EXPECT_EQ(a.header.get("Connection"), "close") << tc.name;
            EXPECT_TRUE(endedWithoutAnswer(c.conn())) << tc.name;
        } else {
            EXPECT_FALSE(endedWithoutAnswer(c.conn(), 100ms)) << tc.name << ": kept alive";
        }
    }
}

TEST(FrontDoor, AHeaderFieldOf64KiBGets431) {
    HttpServer server([](ResponseWriter& w, Request& r) { w.write(std::to_string(r.header.get("X-Big").size())); });
    server.start("127.0.0.1", "0");
    // The field line "X-Big: value" is 7 bytes longer than its value.
    const std::pair<size_t, int> cases[] = {{(64 << 10) - 8, 200}, {(64 << 10) - 7, 431}, {100 << 10, 431}};
    for (const auto& [size, status] : cases) {
        testing::RawClient c(server.port());
        c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(size, 'v') + "\r\n\r\n");
        EXPECT_EQ(c.read().status, status) << size;
    }
}

TEST(FrontDoor, StopWaitsForServedConnectionsButNotForHijackedOnes) {
    Gate gate;
    auto routes = std::make_shared<ServeMux>();
    routes->handle("/take", gate.take());
    routes->handle("/slow", [](ResponseWriter& w, Request&) {
        std::this_thread::sleep_for(300ms);
        w.write("slow");
    });
    auto server = std::make_unique<HttpServer>(routes);
    server->start("127.0.0.1", "0");
    auto taken = testing::dialFrom("127.0.0.1", server->port());
    send(*taken, kGetTake);
    ASSERT_TRUE(Within(5s, [&] { return gate.taken == 1; }));
    auto silent = testing::dialFrom("127.0.0.1", server->port());
    auto slow = testing::dialFrom("127.0.0.1", server->port());
    send(*slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // in the handler by now

    EXPECT_FALSE(server->stop(50ms));  // the slow handler is still running
    EXPECT_TRUE(server->stop(5s));     // it has ended; the hijacked one still runs
    EXPECT_TRUE(endedWithoutAnswer(*silent));
    gate.open.set_value();
    char buf[8];
    EXPECT_EQ(taken->read(buf, sizeof buf), 3u);  // its taker still had it
    server.reset();
}

// The thread that accepts a connection goes on to serve it: serve() still
// ends with the accepting, not with the connections that its links took on,
// and once stopped nothing is accepted, however many links the chain had.
TEST(FrontDoor, ServeEndsWithTheAcceptingAndNothingIsAcceptedAfterStop) {
    Gate gate;
    auto routes = std::make_shared<ServeMux>();
    routes->handle("/take", gate.take());
    routes->handle("/hold", gate.hold());
    HttpServer server(routes);
    server.listen("127.0.0.1", "0");
    const std::string port = server.port();
    auto served = std::async(std::launch::async, [&] { server.serve(); });
    std::vector<std::shared_ptr<TcpConn>> conns;
    for (const char* request : {kGetTake, kGetHold, kGetHold})
        send(*conns.emplace_back(testing::dialFrom("127.0.0.1", port)), request);
    ASSERT_TRUE(Within(5s, [&] { return gate.taken == 1 && gate.held == 2; }));

    EXPECT_FALSE(server.stop(100ms));  // the held handlers run on
    EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(testing::dialFrom("127.0.0.1", port), NetError);
    gate.open.set_value();
    EXPECT_TRUE(server.stop(5s));
    char buf[8];
    EXPECT_EQ(conns[0]->read(buf, sizeof buf), 3u);  // its taker still had it
}

}  // namespace
}  // namespace tq::net
