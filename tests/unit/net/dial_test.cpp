// Dials that their owner can stop or bound: a connect that nobody answers
// (a loopback port whose queue is full) ends at the time-out or at once on a
// stop, and a name's look-up runs where it can be given up too.
#include "net/dial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "net/listener.h"
#include "net/ws/dialer.h"
#include "support/unanswered_port.h"
#include "support/within.h"

namespace tq::net {
namespace {

using namespace std::chrono_literals;

using test::Within;

struct Failure {
    NetError::Kind kind;
    std::string text;
};

template <typename Fn>
Failure failureOf(Fn&& fn) {
    try {
        fn();
    } catch (const NetError& e) {
        return {e.kind(), e.what()};
    }
    return {NetError::Kind::Eof, "dialled"};
}

TEST(Dial, AnUnansweredConnectEndsAtItsTimeOutOrAtOnceOnAStop) {
    test::UnansweredPort silent;
    const std::string where = "127.0.0.1:" + silent.Port();

    // Bounded: the time-out ends it.
    auto timedOut = failureOf([&] { dial("127.0.0.1", silent.Port(), 200ms); });
    EXPECT_EQ(timedOut.kind, NetError::Kind::Timeout);
    EXPECT_EQ(timedOut.text, "dial tcp " + where + ": i/o timeout");

    // Unbounded: only the stop ends it, while the SYN waits for an answer.
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] { return failureOf([&] { dial("127.0.0.1", silent.Port(), 0ms, stop.get_token()); }); });
    ASSERT_TRUE(Within(10s, [&] { return silent.DialInProgress(); }, 20ms));
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto stopped = pending.get();
    EXPECT_EQ(stopped.kind, NetError::Kind::Closed);
    EXPECT_EQ(stopped.text, "dial tcp " + where + ": operation was canceled");
    EXPECT_TRUE(Within(10s, [&] { return !silent.DialInProgress(); }, 20ms)) << "the connecting socket is left behind";
}

TEST(Dial, NamesAreLookedUpWithinTheBoundAndTheStop) {
    // localhost comes from the hosts file; it may list ::1 first, where
    // nothing listens, and the next address answers.
    auto l = Listener::listen("127.0.0.1", "0");
    for (Duration timeout : {5000ms, 0ms}) {
        SCOPED_TRACE(timeout.count());
        std::stop_source stop;
        auto conn = dial("localhost", l->port(), timeout, stop.get_token());
        EXPECT_EQ(conn->remoteAddr(), "127.0.0.1:" + l->port());
        conn->close();
    }
    std::stop_source stopped;
    stopped.request_stop();
    auto f = failureOf([&] { dial("localhost", l->port(), 5000ms, stopped.get_token()); });
    EXPECT_EQ(f.kind, NetError::Kind::Closed);
    EXPECT_EQ(f.text, "dial tcp localhost:" + l->port() + ": operation was canceled");
}

// The WebSocket dial of a role: its stop ends it while the connect waits,
// and while the peer, connected, never answers the handshake.
TEST(Dial, AWebSocketDialEndsOnAStopWhileConnectingOrInTheHandshake) {
    test::UnansweredPort silent;
    auto mute = Listener::listen("127.0.0.1", "0");
    std::atomic<bool> accepted{false};
    ConnPtr held;  // open, and never answered
    std::thread acceptor([&] {
        held = mute->accept();
        accepted = true;
    });
    struct Case {
        const char* name;
        std::string port;
        std::function<bool()> waiting;
    };
    for (const Case& c : {Case{"connecting", silent.Port(), [&] { return silent.DialInProgress(); }},
                          Case{"handshake", mute->port(), [&] { return accepted.load(); }}}) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        ws::DialerOptions o;
        o.handshakeTimeout = 0ms;
        o.stop = stop.get_token();
        auto pending = std::async(std::launch::async, [&] {
            return failureOf([&] { ws::Dialer(o).Dial("ws://127.0.0.1:" + c.port + "/agent", Header{}); });
        });
        ASSERT_TRUE(Within(10s, c.waiting, 20ms));
        EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
        stop.request_stop();
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(pending.get().kind, NetError::Kind::Closed);
    }
    acceptor.join();
    held->close();
}

}  // namespace
}  // namespace tq::net
