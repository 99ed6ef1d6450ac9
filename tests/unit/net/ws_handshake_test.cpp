#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/dial.h"
#include "net/http_server.h"
#include "net/listener.h"
#include "net/ws/dialer.h"
#include "net/ws/error.h"
#include "net/ws/handshake.h"
#include "net/ws/upgrader.h"
#include "ws_fixture.h"
#include "support/files.h"

using namespace tq::net;
using namespace tq::net::ws;

namespace {

using tq::test::ReadFile;

TEST(WsHandshake, AcceptKeyOfTheProtocolExample) {
    EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(ValidChallengeKey(NewChallengeKey()));
    EXPECT_FALSE(ValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ"));
    EXPECT_FALSE(ValidChallengeKey(""));
}

TEST(WsHandshake, ParseDialUrl) {
    struct Case {
        const char* url;
        const char* host;
        const char* port;
        const char* uri;
    };
    for (const Case& c : std::vector<Case>{{"ws://gw:8080/agent", "gw", "8080", "/agent"},
                                           {"wss://gw/agent?x=1#f", "gw", "443", "/agent?x=1"},
                                           {"ws://[::1]:9/", "::1", "9", "/"},
                                           {"ws://h", "h", "80", "/"},
                                           {"ws://h?q", "h", "80", "/?q"}}) {
        const DialTarget t = ParseDialUrl(c.url);
        EXPECT_EQ(t.host, c.host) << c.url;
        EXPECT_EQ(t.port, c.port) << c.url;
        EXPECT_EQ(t.requestUri, c.uri) << c.url;
    }
    const DialTarget p = ParseDialUrl("http://us%40r:p%3Ass@proxy:3128");
    EXPECT_EQ(p.user, "us@r");
    EXPECT_EQ(p.password, "p:ss");
    EXPECT_THROW(ParseDialUrl("gw:8080"), Error);
    EXPECT_THROW(Dialer().Dial("http://127.0.0.1:1/"), Error);
}

// A server that records the request head and answers it with `answer`
// (a computed 101 when empty).
struct RawServer {
    std::shared_ptr<Listener> l = Listener::listen("127.0.0.1", "0");
    std::string head;
    std::thread t;
    explicit RawServer(std::string answer = "") {
        t = std::thread([this, answer] {
            auto c = l->accept();
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const size_t n = c->read(buf, sizeof buf);
                if (n == 0) return;
                head.append(buf, n);
            }
            std::string a = answer;
            if (a.empty()) {
                const size_t k = head.find("Sec-WebSocket-Key: ") + 19;
                a = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + AcceptKey(head.substr(k, 24)) + "\r\n\r\n\x82\x02hi";
            }
            c->write(a.data(), a.size());
            wstest::readAll(static_cast<TcpConn&>(*c));
        });
    }
    ~RawServer() {
        l->close();
        t.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + l->port() + "/agent"; }
};

// Names leave in the canonical form: a capital after each dash and at the
// start, the rest small ('_' is no separator); values with line breaks are
// refused.
TEST(WsHandshake, ExtraHeadersGoOutCanonical) {
    RawServer s;
    Header h;
    h.add("ko-options", "{\"a\":1}");
    h.add("X_SUB_ID", "7");
    h.add("x-forwarded-for", "10.0.0.1");
    h.add("X-CF-APP-INSTANCE", "abc:0");
    auto [c, resp] = Dialer().Dial(s.url(), h);
    EXPECT_EQ(resp.status, 101);
    EXPECT_EQ(c->ReadMessage().second, "hi");  // bytes right after the 101 are kept
    c->Close();
    for (const char* line : {"GET /agent HTTP/1.1\r\n", "\r\nKo-Options: {\"a\":1}\r\n", "\r\nX_sub_id: 7\r\n",
                             "\r\nX-Forwarded-For: 10.0.0.1\r\n", "\r\nX-Cf-App-Instance: abc:0\r\n",
                             "\r\nSec-WebSocket-Version: 13\r\n"})
        EXPECT_NE(s.head.find(line), std::string::npos) << line;
    EXPECT_EQ(s.head.find("Sec-WebSocket-Extensions"), std::string::npos);  // no compression offered

    Header bad;
    bad.add("X-A", "1\r\nInjected: yes");
    EXPECT_THROW(Dialer().Dial(s.url(), bad), Error);
}

TEST(WsHandshake, RefusalCarriesTheHttpAnswer) {
    RawServer s("HTTP/1.1 401 Unauthorized\r\nContent-Length: 7\r\nX-Why: token\r\n\r\ndenied\n");
    try {
        Dialer().Dial(s.url());
        ADD_FAILURE() << "dial succeeded";
    } catch (const HandshakeError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.body(), "denied\n");
        EXPECT_EQ(e.headers().get("X-Why"), "token");
    }
}

TEST(WsHandshake, SilentServerHitsTheHandshakeTimeout) {
    auto l = Listener::listen("127.0.0.1", "0");
    std::thread t([&] {
        auto c = l->accept();
        wstest::readAll(static_cast<TcpConn&>(*c));
    });
    DialerOptions o;
    o.handshakeTimeout = std::chrono::milliseconds(200);
    try {
        Dialer(o).Dial("ws://127.0.0.1:" + l->port() + "/");
        ADD_FAILURE();
    } catch (const NetError& e) {
        EXPECT_TRUE(e.timeout()) << e.what();
    }
    l->close();
    t.join();
}

// An HTTP server whose "/agent" route upgrades and echoes every message.
struct EchoServer {
    std::string seenOption;
    std::atomic<bool> compressed{false};
    HttpServer srv;
    explicit EchoServer(std::shared_ptr<TlsContext> tls = nullptr)
        : srv([this](ResponseWriter& w, Request& r) { serve(w, r); }, HttpServerOptions{.tls = tls}) {
        srv.start("127.0.0.1", "0");
    }
    void serve(ResponseWriter& w, Request& r) {
        seenOption = r.header.get("Ko-Options");
        compressed = r.header.has("Sec-WebSocket-Extensions");
        std::shared_ptr<ws::Conn> c;
        try {
            c = Upgrader().Upgrade(w, r);
        } catch (const HandshakeError&) {
            return;
        }
        try {
            for (;;) {
                auto [t, m] = c->ReadMessage();
                c->WriteMessage(t, m);
            }
        } catch (const std::exception&) {
            c->Close();
        }
    }
};

void expectEcho(ws::Conn& c) {
    for (size_t n : {size_t(0), size_t(125), size_t(70000)}) {
        const std::string m = wstest::pattern(n, unsigned(n));
        c.WriteMessage(BinaryMessage, m);
        auto [t, got] = c.ReadMessage();
        EXPECT_EQ(t, BinaryMessage);
        EXPECT_TRUE(got == m) << n;
    }
}

TEST(WsHandshake, UpgraderAndDialerMeet) {
    EchoServer s;
    const std::string url = "ws://127.0.0.1:" + s.srv.port() + "/agent";
    for (bool offer : {false, true}) {
        DialerOptions o;
        o.enableCompression = offer;
        Header h;
        h.add("ko-options", "opt");
        h.add("Origin", "http://elsewhere.invalid");  // every origin is accepted
        auto [c, resp] = Dialer(o).Dial(url, h);
        EXPECT_EQ(resp.status, 101);
        EXPECT_EQ(resp.header.has("Sec-WebSocket-Extensions"), offer);
        EXPECT_EQ(s.compressed.load(), offer);
        EXPECT_EQ(s.seenOption, "opt");
        expectEcho(*c);
        c->Close();
    }
}

TEST(WsHandshake, UpgraderRefusesPlainRequests) {
    EchoServer s;
    auto c = dial("127.0.0.1", s.srv.port());
    const std::string req = "GET /agent HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";  // no key
    c->write(req.data(), req.size());
    const ResponseHead r = ReadResponse(*c, false);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header.get("Sec-Websocket-Version"), "13");
    c->close();
}

// A refusal whose body ends with the connection: read to the end when it has
// no length, broken off (and said so) when it is shorter than its length.
TEST(WsHandshake, RefusalBodyEndingWithTheConnection) {
    const struct {
        std::string answer, body, bodyError;
    } cases[] = {
        {"HTTP/1.1 403 Forbidden\r\n\r\nuntil the end", "until the end", ""},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\npartial", "", "unexpected EOF"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.answer);
        auto l = Listener::listen("127.0.0.1", "0");
        std::thread peer([&] {
            auto c = l->accept();
            char buf[4096];
            for (std::string req; req.find("\r\n\r\n") == std::string::npos;) {
                const size_t n = c->read(buf, sizeof buf);
                if (n == 0) break;
                req.append(buf, n);
            }
            c->write(tc.answer.data(), tc.answer.size());
            c->close();
        });
        try {
            Dialer().Dial("ws://127.0.0.1:" + l->port() + "/agent");
            ADD_FAILURE() << "dial succeeded";
        } catch (const HandshakeError& e) {
            EXPECT_EQ(e.status(), 403);
            if (tc.bodyError.empty()) EXPECT_EQ(e.body(), tc.body);
            EXPECT_EQ(e.bodyError(), tc.bodyError);
        }
        peer.join();
        l->close();
    }
}

// A CONNECT proxy that records the request and relays both ways.
struct ConnectProxy {
    std::shared_ptr<Listener> l = Listener::listen("127.0.0.1", "0");
    std::string head;
    std::thread t;
    ConnectProxy() {
        t = std::thread([this] {
            auto c = l->accept();
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const size_t n = c->read(buf, sizeof buf);
                if (n == 0) return;
                head.append(buf, n);
            }
            const std::string target = head.substr(8, head.find(' ', 8) - 8);
            auto up = dial(target.substr(0, target.rfind(':')), target.substr(target.rfind(':') + 1));
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            c->write(ok.data(), ok.size());
            std::thread back([&] { relay(*up, *c); });
            relay(*c, *up);
            back.join();
        });
    }
    static void relay(tq::net::Conn& from, tq::net::Conn& to) {
        char buf[16384];
        try {
            for (size_t n; (n = from.read(buf, sizeof buf)) > 0;) to.write(buf, n);
        } catch (const NetError&) {
        }
        from.close();
        to.close();
    }
    ~ConnectProxy() {
        l->close();
        t.join();
    }
};

std::string run(const std::string& cmd) {
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return cmd;
}

// wss through an authenticating proxy: TLS runs inside the tunnel and the
// certificate must name the host dialled.
TEST(WsHandshake, SecureDialThroughProxy) {
    const auto dir = std::filesystem::temp_directory_path() / ("ws_tls_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost"
        " -keyout " + (dir / "k.pem").string() + " -out " + (dir / "c.pem").string() + " 2>/dev/null");
    EchoServer s(TlsContext::serverFromFiles((dir / "c.pem").string(), (dir / "k.pem").string()));
    DialerOptions o;
    o.tls = TlsContext::clientWithRoots(ReadFile(dir / "c.pem"));
    {
        ConnectProxy p;
        std::string asked;
        o.proxy = [&](const std::string& url) -> std::optional<std::string> {
            asked = url;
            return "http://agent:s%20cret@127.0.0.1:" + p.l->port();
        };
        const std::string url = "wss://localhost:" + s.srv.port() + "/agent";
        auto [c, resp] = Dialer(o).Dial(url);
        EXPECT_EQ(asked, url);
        expectEcho(*c);
        c->Close();
        EXPECT_NE(p.head.find("CONNECT localhost:" + s.srv.port() + " HTTP/1.1\r\n"), std::string::npos);
        EXPECT_NE(p.head.find("Proxy-Authorization: Basic " + Base64("agent:s cret") + "\r\n"), std::string::npos);
    }
    o.proxy = nullptr;
    EXPECT_THROW(Dialer(o).Dial("wss://127.0.0.1:" + s.srv.port() + "/agent"), NetError);  // name mismatch
    std::filesystem::remove_all(dir);
}

}  // namespace
