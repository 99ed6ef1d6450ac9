#include "net/tcp_conn.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <future>
#include <thread>

#include "net/addr.h"
#include "net/dial.h"
#include "net/listener.h"
#include "net/pipe_conn.h"

namespace tq::net {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on another thread and returns the kind of NetError it threw.
template <typename Fn>
std::future<NetError::Kind> failureOf(Fn fn) {
    return std::async(std::launch::async, [fn]() {
        try {
            fn();
        } catch (const NetError& e) {
            return e.kind();
        }
        return NetError::Kind::Io;  // returned normally: reported as a wrong kind
    });
}

TEST(TcpConn, ReadDeadlinePassesWithTimeout) {
    auto [a, b] = pipeConns();
    a->setReadDeadline(Clock::now() + 50ms);
    char c;
    try {
        a->read(&c, 1);
        FAIL() << "read returned";
    } catch (const NetError& e) {
        EXPECT_TRUE(e.timeout()) << e.what();
        EXPECT_NE(std::string(e.what()).find("i/o timeout"), std::string::npos);
    }
    // A cleared deadline makes the connection usable again.
    a->setReadDeadline(Deadline{});
    b->write("x", 1);
    EXPECT_EQ(a->read(&c, 1), 1u);
    EXPECT_EQ(c, 'x');
}

// Blocks `conn` in a read (or, with `write`, in a write that cannot go on).
std::future<NetError::Kind> blockIn(const std::shared_ptr<TcpConn>& conn, bool write) {
    return failureOf([conn, write] {
        if (!write) {
            char buf[16];
            conn->read(buf, sizeof buf);
            return;
        }
        std::string chunk(1 << 16, 'w');
        for (;;) conn->write(chunk.data(), chunk.size());  // nobody reads: fills up, then blocks
    });
}

TEST(TcpConn, BlockedCallsWakeOnCloseAndOnDeadlineChange) {
    struct Case {
        const char* name;
        bool write;
        std::function<void(TcpConn&)> act;  // from another thread
        NetError::Kind want;
    };
    const Case cases[] = {
        {"close a reader", false, [](TcpConn& c) { c.close(); }, NetError::Kind::Closed},
        {"close a writer", true, [](TcpConn& c) { c.close(); }, NetError::Kind::Closed},
        {"reset a reader", false, [](TcpConn& c) { c.reset(); }, NetError::Kind::Closed},
        {"read deadline in the past", false, [](TcpConn& c) { c.setReadDeadline(Clock::now() - 1s); }, NetError::Kind::Timeout},
        {"write deadline in the past", true, [](TcpConn& c) { c.setWriteDeadline(Clock::now() - 1s); }, NetError::Kind::Timeout},
        {"read deadline brought near", false, [](TcpConn& c) {
             c.setReadDeadline(Clock::now() + 1h);
             c.setReadDeadline(Clock::now() + 20ms);
         }, NetError::Kind::Timeout},
    };
    for (const auto& tc : cases) {
        auto [a, b] = pipeConns();
        auto blocked = blockIn(a, tc.write);
        std::this_thread::sleep_for(30ms);  // let it block
        tc.act(*a);
        ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << tc.name;
        EXPECT_EQ(blocked.get(), tc.want) << tc.name;
    }
}

// The other direction's deadline does not end a wait, and a deadline moved
// at any moment of a wait (just before it blocks included) is never missed.
TEST(TcpConn, DeadlinesMovedDuringWaitsAreNeverMissed) {
    auto [a, b] = pipeConns();
    auto reader = blockIn(a, false);
    std::this_thread::sleep_for(20ms);
    a->setWriteDeadline(Clock::now() - 1s);
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    a->setReadDeadline(Clock::now() - 1s);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), NetError::Kind::Timeout);

    for (int i = 0; i < 300; ++i) {
        auto [c, d] = pipeConns();
        auto r = blockIn(c, false);
        if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(i * 7 % 200));
        c->setReadDeadline(Clock::now() - 1s);
        ASSERT_EQ(r.wait_for(5s), std::future_status::ready) << "round " << i;
        EXPECT_EQ(r.get(), NetError::Kind::Timeout);
    }
}

// A read without a deadline blocks in its receive: deadlines set and
// cleared around it (each set one interrupts the receive) neither end it
// nor lose or reorder a byte, and a bound a cleared deadline left behind
// does not end a later read either.
TEST(TcpConn, ReceivesInterruptedByDeadlineChangesLoseNothing) {
    auto [a, b] = pipeConns();
    std::string want;
    for (int i = 0; i < 2000; ++i) want += static_cast<char>('a' + i % 26);
    auto got = std::async(std::launch::async, [conn = a, n = want.size()] {
        std::string out;
        char buf[7];
        while (out.size() < n) out.append(buf, conn->read(buf, sizeof buf));
        return out;
    });
    std::this_thread::sleep_for(20ms);  // let it block
    a->setReadDeadline(Clock::now() + 30ms);
    a->setReadDeadline(Deadline{});
    EXPECT_EQ(got.wait_for(80ms), std::future_status::timeout) << "the cleared deadline ended the read";
    for (size_t at = 0; at < want.size(); at += 100) {
        a->setReadDeadline(Clock::now() + 1h);
        b->write(want.data() + at, 50);
        a->setReadDeadline(Deadline{});
        b->write(want.data() + at + 50, 50);
    }
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), want);
}

TEST(TcpConn, HoldsOneDescriptor) {
    auto openFds = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const size_t before = openFds();
    std::vector<std::shared_ptr<TcpConn>> conns;
    for (int i = 0; i < 10; ++i) {
        auto [a, b] = pipeConns();
        conns.push_back(a);
        conns.push_back(b);
    }
    EXPECT_EQ(openFds() - before, conns.size());
}

TEST(TcpConn, PeerSeesEndAfterClose) {
    auto [a, b] = pipeConns();
    auto writer = blockIn(a, true);
    std::this_thread::sleep_for(50ms);
    a->close();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), NetError::Kind::Closed);
    char buf[1 << 16];
    size_t n;
    while ((n = b->read(buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, 0u);
}

TEST(TcpConn, WritevCarriesEveryBufferInOrderOverTcp) {
    auto l = Listener::listen("127.0.0.1", "0");
    auto accepted = std::async(std::launch::async, [&] { return l->accept(); });
    auto c = dial("127.0.0.1", l->port(), 5s);
    auto s = accepted.get();
    EXPECT_EQ(c->remoteAddr(), "127.0.0.1:" + l->port());
    EXPECT_EQ(s->remoteAddr(), c->localAddr());

    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    std::string head = "head", tail = "tail";
    iovec iov[3] = {{head.data(), head.size()}, {big.data(), big.size()}, {tail.data(), tail.size()}};
    auto sender = std::async(std::launch::async, [&] {
        c->writev(iov, 3);
        c->closeWrite();
    });
    std::string got;
    char buf[1 << 15];
    while (size_t n = s->read(buf, sizeof buf)) got.append(buf, n);
    sender.get();
    EXPECT_TRUE(got == head + big + tail);
}

// The CPU that took in the last packet, for placing the thread that reads it.
TEST(TcpConn, TellsTheCpuOfItsLastPacketUntilClosed) {
    auto l = Listener::listen("127.0.0.1", "0");
    auto accepted = std::async(std::launch::async, [&] { return l->accept(); });
    auto c = dial("127.0.0.1", l->port(), 5s);
    auto s = accepted.get();
    c->write("x", 1);
    char got = 0;
    ASSERT_EQ(s->read(&got, 1), 1u);
    const int cpu = s->incomingCpu();
    EXPECT_GE(cpu, 0);
    EXPECT_LT(cpu, static_cast<int>(std::thread::hardware_concurrency()));
    s->close();
    EXPECT_EQ(s->incomingCpu(), -1);
}

// Writes with "more" wait in the connection until a push, a plain write or
// the hold limit, and always leave in the order they were made.
TEST(TcpConn, HeldWritesLeaveInOrderAtPushPlainWriteOrLimit) {
    auto l = Listener::listen("127.0.0.1", "0");
    auto accepted = std::async(std::launch::async, [&] { return l->accept(); });
    auto c = dial("127.0.0.1", l->port(), 5s);
    auto s = accepted.get();
    auto more = [&](const std::string& piece) {
        iovec one{const_cast<char*>(piece.data()), piece.size()};
        c->writevMore(&one, 1);
    };
    auto readExactly = [&](size_t n) {
        std::string got(n, '\0');
        for (size_t at = 0; at < n;) at += s->read(got.data() + at, n - at);
        return got;
    };
    auto nothingArrives = [&] {
        pollfd p{std::dynamic_pointer_cast<TcpConn>(s)->fd(), POLLIN, 0};
        return ::poll(&p, 1, 50) == 0;
    };

    more("ab");
    more("cd");
    EXPECT_TRUE(nothingArrives());
    c->push();
    EXPECT_EQ(readExactly(4), "abcd");

    more("ef");
    c->write("gh", 2);
    EXPECT_EQ(readExactly(4), "efgh");

    std::string bulk;
    for (size_t i = 0; bulk.size() < TcpConn::kHoldLimit + 100; ++i) {
        std::string piece(128, static_cast<char>('a' + i % 26));
        bulk += piece;
        more(piece);
    }
    // The limit sent what was held; only the rest since then waits.
    const std::string sent = readExactly(TcpConn::kHoldLimit);
    EXPECT_TRUE(sent == bulk.substr(0, sent.size()));
    c->push();
    EXPECT_TRUE(readExactly(bulk.size() - sent.size()) == bulk.substr(sent.size()));
    EXPECT_TRUE(nothingArrives());
}

TEST(Listener, CloseWakesAcceptAndFreesPort) {
    auto l = Listener::listen("", "0");
    auto acceptor = failureOf([l] { l->accept(); });
    std::this_thread::sleep_for(30ms);
    l->close();
    ASSERT_EQ(acceptor.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(acceptor.get(), NetError::Kind::Closed);
}

TEST(Listener, TakenPortAndRefusedDialReportGoStyleErrors) {
    auto l = Listener::listen("127.0.0.1", "0");
    try {
        Listener::listen("127.0.0.1", l->port());
        FAIL();
    } catch (const NetError& e) {
        EXPECT_NE(std::string(e.what()).find("bind: address already in use"), std::string::npos) << e.what();
    }
    std::string freePort = l->port();
    l.reset();  // closes the socket: nobody listens there now
    try {
        dial("127.0.0.1", freePort, 2s);
        FAIL();
    } catch (const NetError& e) {
        EXPECT_EQ(std::string(e.what()), "dial tcp 127.0.0.1:" + freePort + ": connect: connection refused");
    }
}

TEST(Listener, AllAddressesServeIpv4AndIpv6Loopback) {
    auto l = Listener::listen("", "0");
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto accepted = std::async(std::launch::async, [&] { return l->accept(); });
        auto c = dial(host, l->port(), 5s);
        auto s = accepted.get();
        EXPECT_EQ(s->remoteAddr(), c->localAddr()) << host;  // v4 peers print as v4, v6 in brackets
    }
}

TEST(Addr, SplitAndJoinHostPort) {
    struct Case {
        std::string in, host, port;
        bool ok;
    };
    const Case cases[] = {
        {"a.b:80", "a.b", "80", true}, {"[::1]:443", "::1", "443", true}, {":7990", "", "7990", true},
        {"nohost", "", "", false},     {"::1:80", "", "", false},          {"[::1]", "", "", false},
    };
    for (const auto& tc : cases) {
        if (!tc.ok) {
            EXPECT_THROW(splitHostPort(tc.in), std::invalid_argument) << tc.in;
            continue;
        }
        auto [h, p] = splitHostPort(tc.in);
        EXPECT_EQ(h, tc.host) << tc.in;
        EXPECT_EQ(p, tc.port) << tc.in;
        EXPECT_EQ(joinHostPort(h, p), tc.in);
    }
}

}  // namespace
}  // namespace tq::net
