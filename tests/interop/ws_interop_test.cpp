// Our WebSocket ends against the Python websockets package, in both roles.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "net/http_server.h"
#include "net/ws/dialer.h"
#include "net/ws/error.h"
#include "net/ws/upgrader.h"

// Runs the library's WebSocket ends against a Python process over loopback. For the dial tests the
// fixture spawns the peer as a server, takes the port from its first output line, and each
// connection's path picks the peer's behaviour. For the accept test the roles swap: an HttpServer
// upgrades the requests of a spawned client, whose exit status and printed lines are the verdict.
// Peer owns the process and the pipe in both cases; its output must be read to the end before its
// exit is awaited.
extern char** environ;

using namespace tq::net;
using namespace tq::net::ws;

namespace {

const std::string kPeer = std::string(TQ_SOURCE_DIR) + "/tests/interop/peers/ws_peer.py";

// A Python peer with its standard output on a pipe; stopped by its pid.
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        args.insert(args.begin(), {"/usr/bin/python3", kPeer});
        std::vector<char*> argv;
        // The pointers go into the strings of args, so the insert above has to come first: it may
        // move them.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // On failure pid_ goes back to 0, which the destructor skips; kill with pid 0 would signal
        // the test's own process group.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
        EXPECT_GT(pid_, 0) << "cannot start the peer";
        posix_spawn_file_actions_destroy(&fa);
        // While this copy of the write end is open, fgets would never see the end of the output,
        // even after the peer exits.
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    // The next line of output, "" at its end.
    std::string line() {
        // A line over 511 characters comes back in pieces, and a blank line looks like the end.
        char buf[512];
        if (!fgets(buf, sizeof buf, out_)) return "";
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    int wait() {
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = 0;  // reaped: nothing left to stop
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_ = 0;
    FILE* out_ = nullptr;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // 131 is odd, so 256 consecutive bytes take every value once; n shifts the start: for n = 125
    // the bytes begin 125, 0, 131.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + n) & 0xff);
    return s;
}

class WsInteropDial : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = peer_.line();
        ASSERT_FALSE(port_.empty()) << "peer did not start";
    }
    std::shared_ptr<ws::Conn> dial(const std::string& path, bool offer = false) {
        DialerOptions o;
        o.enableCompression = offer;
        auto [c, resp] = Dialer(o).Dial("ws://127.0.0.1:" + port_ + path);
        EXPECT_EQ(resp.header.has("Sec-WebSocket-Extensions"), offer);
        return c;
    }
    Peer peer_{{"server"}};
    std::string port_;
};

TEST_F(WsInteropDial, MessagesOfEverySizeBothWays) {
    for (bool offer : {false, true}) {
        auto c = dial("/echo", offer);
        // Uncompressed, 125 is the longest payload the short length field holds and 65536 the
        // first that needs the 64-bit one.
        for (size_t n : {size_t(0), size_t(125), size_t(64 * 1024), size_t(10 << 20)}) {
            const std::string m = pattern(n);
            c->WriteMessage(BinaryMessage, m);
            auto [t, got] = c->ReadMessage();
            EXPECT_EQ(t, BinaryMessage);
            EXPECT_TRUE(got == m) << n << (offer ? " deflated" : "");
        }
        c->Close();
    }
}

TEST_F(WsInteropDial, PeerFragmentsReassemble) {
    auto c = dial("/fragment");
    EXPECT_EQ(c->ReadMessage().second, "abcdefghi");
    c->Close();
}

// With a handler installed the peer's ping gets no pong; without, it does.
TEST_F(WsInteropDial, PingHandlerSuppressesThePong) {
    for (bool handler : {true, false}) {
        auto c = dial("/ping");
        std::string seen;
        if (handler) c->SetPingHandler([&](const std::string& p) { seen = p; });
        EXPECT_EQ(c->ReadMessage().second, "pinged");  // the ping was handled on the way
        c->WriteMessage(BinaryMessage, "ask");
        EXPECT_EQ(c->ReadMessage().second, handler ? "no pong" : "pong");
        if (handler) {
            EXPECT_EQ(seen, "peer-ping");
        }
        c->Close();
    }
}

TEST_F(WsInteropDial, PeerCloseReachesUs) {
    auto c = dial("/close");
    try {
        c->ReadMessage();
        ADD_FAILURE();
    } catch (const CloseError& e) {
        EXPECT_EQ(e.code(), 4002);
        EXPECT_EQ(e.text(), "server bye");
    }
    c->Close();
}

// The Python client drives our Upgrader; it prints one line per check.
TEST(WsInteropAccept, PythonClientAgainstOurServer) {
    HttpServer srv([](ResponseWriter& w, Request& r) {
        std::shared_ptr<ws::Conn> c;
        try {
            c = Upgrader().Upgrade(w, r);
        } catch (const HandshakeError&) {
            return;
        }
        try {
            // The payload is a two-byte big-endian code and the reason: 0x0fa2 is 4002, and 2 + 10
            // bytes make 12.
            if (r.path == "/close") c->WriteControl(CloseMessage, std::string("\x0f\xa2server bye", 12), {});
            if (r.path == "/handler")
                c->SetPingHandler([&](const std::string& p) { c->WriteMessage(BinaryMessage, "got:" + p); });
            // This handler sends nothing, yet the client still expects 1007 for a bad reason on
            // this path, so that answer cannot depend on the handler.
            if (r.path == "/closehandler") c->SetCloseHandler([](int, const std::string&) {});
            for (;;) {
                auto [t, m] = c->ReadMessage();
                c->WriteMessage(t, m);
            }
        } catch (const std::exception&) {
        }
        c->Close();
    });
    srv.start("127.0.0.1", "0");
    Peer p({"client", "ws://127.0.0.1:" + srv.port()});
    std::string all;
    // Drained before wait(): a peer blocked on a full pipe would never exit.
    for (std::string l; !(l = p.line()).empty();) all += l + "\n";
    EXPECT_EQ(p.wait(), 0) << all;
    // Looked up by name because the exit status alone would not reveal a check that never ran.
    for (const char* check : {"ok deflate negotiated", "ok echo 10485760", "ok fragments reassembled",
                              "ok ping answered", "ok close echoed", "ok handler saw ping", "ok no pong from handler",
                              "ok bad close reason answered 1007 on /echo",
                              "ok bad close reason answered 1007 on /closehandler", "ok server close"})
        EXPECT_NE(all.find(check), std::string::npos) << check << "\n" << all;
}

}  // namespace
