/*
 * Runs real servers on loopback ports and talks to them through curl and a raw socket client, so
 * parsing, routing, timeouts, TLS and proxying are checked from the outside. The fixture registers
 * its routes and files first; a test then calls start() with its options and connects to the port
 * it returns. Most handlers answer with text built from what they received, which lets a test read
 * the server's view of a request from the body. The last tests need no fixture and set up their
 * own listeners.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>

#include <filesystem>
#include <fstream>

#include "http_test_client.h"
#include "test_pki.h"

namespace tq::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A server on a free loopback port with a small set of routes, and a folder
// of static files with a secret beside it that must stay out of reach.
class HttpServerTest : public ::testing::Test {
protected:
    // Runs anew for each test. The folder name depends only on the process id, so tests in one
    // process reuse it, and create_symlink would throw if TearDown had left the old link behind.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tq-http-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "www" / "sub");
        // Each stream is a temporary that closes at the end of its statement, so the contents are
        // on file before a request can ask for them.
        std::ofstream(dir_ / "www" / "index.html") << "<html>index</html>";
        std::ofstream(dir_ / "www" / "app.js") << "console.log(1)";
        std::ofstream(dir_ / "secret.txt") << "SECRET";
        fs::create_symlink(dir_ / "secret.txt", dir_ / "www" / "link.txt");

        mux_.handle("/auth", [](ResponseWriter& w, Request& r) {
            auto cred = r.basicAuth();
            // The colon inside the password checks that the credentials are split at the first
            // colon only.
            if (!cred || cred->user != "agent" || cred->password != "s3:cret") {
                w.header().set("WWW-Authenticate", "Basic realm=\"test\"");
                return httpError(w, "denied", 401);
            }
            w.write("hello " + cred->user);
        });
        mux_.handle("/form", [](ResponseWriter& w, Request& r) {
            Values f = r.form();
            // Repeated values show in order, each followed by a comma: body "a=1&b=x+y&b=%26" with
            // query "b=q" gives "a=1;b=x y,&,q,;tls=0".
            std::string out = "a=" + f.get("a") + ";b=";
            for (const auto& b : f.all("b")) out += b + ",";
            w.write(out + ";tls=" + (r.tls ? "1" : "0"));
        });
        mux_.handle("/cookie", [](ResponseWriter& w, Request& r) {
            auto c = r.cookie("tq-config");
            setCookie(w, Cookie{"tq-config", "new.token", "", "", std::chrono::system_clock::now() + 1h, 0, false, false});
            w.write(c ? "had " + c->value : "none");
        });
        // The prefix is taken off before the file server looks up the name, so "/static/app.js" is
        // found as "app.js" in the www folder.
        mux_.handle("/static/", stripPrefix("/static/", fileServer((dir_ / "www").string())));
        // Echoes the client's address and port, by which a test can tell whether two requests came
        // over the same connection.
        mux_.handle("/peer", [](ResponseWriter& w, Request& r) { w.write(r.remoteAddr + " " + r.path + "?" + r.rawQuery); });
        mux_.handle("/hijack", [](ResponseWriter& w, Request&) {
            // From here on the handler owns the connection: it writes its own bytes and closes it,
            // which is what ends the client's read loop. Bytes the server had already read past
            // the request arrive in the buffered field.
            Hijacked h = w.hijack();
            std::string reply = "RAW:" + h.buffered;
            h.conn->write(reply.data(), reply.size());
            h.conn->close();
        });
    }
    void TearDown() override {
        // The server goes first, so no handler is still reading the folder when it is removed.
        server_.reset();
        fs::remove_all(dir_);
    }
    std::string start(HttpServerOptions opts = {}) {
        // The mux outlives the server and stays open to changes: the proxy test adds a route after
        // this call and expects it to be served.
        server_ = std::make_unique<HttpServer>(mux_.handler(), std::move(opts));
        // Port "0" lets the system pick a free one, so the real number is known only after
        // start().
        server_->start("127.0.0.1", "0");
        return server_->port();
    }

    fs::path dir_;
    ServeMux mux_;
    std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, CurlAsClient) {
    std::string base = "http://127.0.0.1:" + start();
    struct Case {
        const char* name;
        std::string args;
        std::vector<std::string> want;  // each must appear in curl's output
        std::vector<std::string> never = {};
    };
    // curl is not told to follow redirects, so the 301 itself is checked. The "sub/" target is
    // relative because the file server sees the path without its prefix; a client resolves it to
    // "/static/sub/". In the dot-dot row, --path-as-is keeps curl from tidying the path before it
    // is sent.
    const Case cases[] = {
        {"basic auth", "-u 'agent:s3:cret' " + base + "/auth", {"HTTP/1.1 200 OK", "hello agent"}},
        {"wrong password", "-u agent:nope " + base + "/auth", {"HTTP/1.1 401", "WWW-Authenticate: Basic realm=\"test\"", "denied"}},
        {"form body then query", "-d 'a=1&b=x+y&b=%26' '" + base + "/form?b=q'", {"a=1;b=x y,&,q,;tls=0"}},
        {"cookie read and set", "-b 'tq-config=old.token' " + base + "/cookie", {"had old.token", "Set-Cookie: tq-config=new.token; Expires="}},
        {"static file", base + "/static/app.js", {"200 OK", "Content-Type: text/javascript", "console.log(1)"}},
        {"directory index", base + "/static/", {"text/html", "<html>index</html>"}},
        {"directory without slash", base + "/static/sub", {"301", "Location: sub/"}},
        {"no listing", base + "/static/sub/", {"404"}},
        {"symlink out of root", base + "/static/link.txt", {"404"}, {"SECRET"}},
        {"dot-dot escape", "--path-as-is " + base + "/static/../secret.txt", {"301", "Location: /secret.txt"}, {"SECRET"}},
        {"encoded dot-dot", base + "/static/%2e%2e/secret.txt", {"301"}, {"SECRET"}},
        {"subtree redirect", "'" + base + "/static?x=1'", {"301 Moved Permanently", "Location: /static/?x=1"}},
        {"unknown path", base + "/nope", {"404 Not Found", "404 page not found"}},
    };
    for (const auto& tc : cases) {
        std::string out = testing::curl(tc.args);
        // Headers and body arrive as one text, so a wanted string may come from either.
        for (const auto& w : tc.want) EXPECT_NE(out.find(w), std::string::npos) << tc.name << ": wanted " << w << " in\n" << out;
        for (const auto& n : tc.never) EXPECT_EQ(out.find(n), std::string::npos) << tc.name << ": leaked " << n;
    }
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
    HttpServerOptions small;
    // Lowered so that the row with an 8000 byte header goes over the limit and gets 431 instead of
    // 400.
    small.maxHeaderBytes = 4096;
    std::string port = start(small);
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // The binary row passes its length, 11, because its bytes include NULs that would otherwise
    // end the string early.
    const Case cases[] = {
        {"not http", "GARBAGE\r\n\r\n", 400},
        {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + "\r\n\r\n", 400},
        {"bad content length", "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
        {"missing host", "GET /peer HTTP/1.1\r\n\r\n", 400},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"relative target", "GET peer HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"bad chunk", "POST /form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(8000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& tc : cases) {
        // Each row needs its own connection, since the server closes it after the error.
        testing::RawClient c(port);
        c.send(tc.bytes);
        EXPECT_EQ(c.read().status, tc.status) << tc.name;
        // Also fails if bytes are left in the buffer after the answer, so exactly one answer may
        // come before the close.
        EXPECT_TRUE(c.closedByPeer()) << tc.name;
    }
    testing::RawClient after(port);  // the server is still serving
    after.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(after.read().status, 200);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    testing::RawClient c(start());
    c.send("GET /peer?n=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = c.read();
    // The second request is sent only now: it must travel on the same connection.
    c.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=2"
           "GET /peer?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Both requests left in one write, so the server has to end the form body after the 3 bytes
    // Content-Length names and keep the rest as the next request.
    auto second = c.read();
    auto third = c.read();
    // The local address includes the client's port, so a match here and in the third answer shows
    // that one connection carried them.
    EXPECT_EQ(first.body, c.conn().localAddr() + " /peer?n=1");
    EXPECT_EQ(second.body, "a=2;b=;tls=0");
    EXPECT_EQ(third.body, c.conn().localAddr() + " /peer?n=3");
    EXPECT_EQ(third.header.get("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HttpServerTest, HijackHandsOverTheConnectionWithBytesReadAhead) {
    testing::RawClient c(start());
    c.send("GET /hijack HTTP/1.1\r\nHost: x\r\n\r\nEXTRA-BYTES");
    std::string got;
    char buf[256];
    // The handler may see the extra bytes as read ahead or not yet; either
    // way, no HTTP answer may be written around its own bytes.
    while (size_t n = c.conn().read(buf, sizeof buf)) got.append(buf, n);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(got.rfind("RAW:", 0), 0u) << got;
    EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos) << got;
}

TEST_F(HttpServerTest, StopClosesListenerAndIdleConnections) {
    std::string port = start();
    testing::RawClient c(port);
    c.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading the whole answer first leaves the connection idle but open, the state stop() has to
    // deal with.
    ASSERT_EQ(c.read().status, 200);
    server_->stop();
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_THROW(dial("127.0.0.1", port, 2s), NetError);
}

TEST_F(HttpServerTest, ReadTimeoutClosesSilentConnections) {
    HttpServerOptions impatient;
    // The limit also has to cover a connection that never sends its first byte.
    impatient.readTimeout = 100ms;
    testing::RawClient c(start(impatient));
    EXPECT_TRUE(c.closedByPeer());  // nothing sent: the server gives up and closes
}

TEST_F(HttpServerTest, ServesHttpsWithCertificateFiles) {
    auto cert = testing::makeTestCert();
    // Both the server and curl take paths, so the PEM texts go to temporary files that must stay
    // until the last curl run that uses them.
    std::string crt = testing::writeTempFile(cert.certPem, ".crt"), key = testing::writeTempFile(cert.keyPem, ".key");
    HttpServerOptions https;
    https.tls = TlsContext::serverFromFiles(crt, key);
    std::string port = start(https);
    // curl checks the host name in the URL against the certificate, hence localhost here and not
    // the numeric address.
    std::string out = testing::curl("--cacert " + crt + " -d a=9 https://localhost:" + port + "/form");
    EXPECT_NE(out.find("a=9;b=;tls=1"), std::string::npos) << out;
    std::string plain = testing::curl("http://127.0.0.1:" + port + "/form");  // plain HTTP to a TLS port
    // Only the handler's answer is ruled out; what curl prints for the failed exchange is left
    // open.
    EXPECT_EQ(plain.find("tls=1"), std::string::npos);
    std::remove(crt.c_str());
    std::remove(key.c_str());
}

TEST_F(HttpServerTest, ReverseProxyForwardsAnswersAndUpgrades) {
    std::string upstreamPort = start();
    // The lambda holds the port by reference, which works because the string is declared before
    // the proxy and so outlives it.
    HttpServer proxy([&](ResponseWriter& w, Request& r) { proxyRequest(w, r, "127.0.0.1", upstreamPort); });
    proxy.start("127.0.0.1", "0");
    std::string base = "http://127.0.0.1:" + proxy.port();

    // The body and the query must both reach the upstream, which joins them into "a=1;b=2,".
    std::string out = testing::curl("-d 'a=1' -u 'agent:s3:cret' '" + base + "/form?b=2'");
    EXPECT_NE(out.find("a=1;b=2,;tls=0"), std::string::npos) << out;
    out = testing::curl("-H 'X-Forwarded-For: 10.9.8.7' " + base + "/cookie");
    EXPECT_NE(out.find("Set-Cookie: tq-config=new.token"), std::string::npos) << out;
    // The upstream's Location names no host, so passed on as it is it still leads the client back
    // to the proxy.
    out = testing::curl(base + "/static");
    EXPECT_NE(out.find("Location: /static/"), std::string::npos) << out;

    // An upgrade answered by the upstream becomes a byte pipe both ways.
    mux_.handle("/up", [](ResponseWriter& w, Request& r) {
        // Sent back as X-Seen, so the client can check which address the proxy reported for it.
        std::string xff = r.header.get("X-Forwarded-For");
        Hijacked h = w.hijack();
        std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: Upgrade\r\nX-Seen: " + xff + "\r\n\r\n";
        h.conn->write(head.data(), head.size());
        char buf[64];
        while (size_t n = h.conn->read(buf, sizeof buf)) h.conn->write(buf, n);
        h.conn->close();
    });
    testing::RawClient c(proxy.port());
    c.send("GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n");
    namespace http = boost::beast::http;
    ConnStream stream(c.conn());
    http::response_parser<http::empty_body> p;
    // Tells the parser to expect no body, so bytes after the head are left alone as data of the
    // upgraded connection.
    p.skip(true);
    // Uses the client's own buffer, so anything read past the head is kept for the echo check
    // below.
    http::read_header(stream, c.buffer(), p);
    EXPECT_EQ(p.get().result_int(), 101u);
    EXPECT_EQ(p.get()["X-Seen"], "127.0.0.1");
    c.send("ping-through");
    // Starts with what is already buffered and then reads on until there are 12 bytes, the length
    // of "ping-through", since TCP may deliver the echo in pieces.
    std::string echoed(c.buffer().size(), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(echoed), c.buffer().data());
    char buf[64];
    while (echoed.size() < 12) echoed.append(buf, c.conn().read(buf, sizeof buf));
    EXPECT_EQ(echoed, "ping-through");
}

TEST(ReverseProxy, UnreachableUpstreamAnswers502) {
    // Listening and then dropping the listener yields a port that was just free, so the proxy's
    // connection attempt is refused at once.
    auto l = Listener::listen("127.0.0.1", "0");
    std::string dead = l->port();
    l.reset();
    HttpServer proxy(reverseProxy("127.0.0.1", dead));
    proxy.start("127.0.0.1", "0");
    testing::RawClient c(proxy.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().status, 502);
}

}  // namespace
}  // namespace tq::net

namespace tq::net {
namespace {

TEST(ListenAndServe, ReportsAddressesItCannotServe) {
    // Stays in scope through the loop and keeps its port occupied, so the first address cannot be
    // bound.
    auto taken = Listener::listen("127.0.0.1", "0");
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1:" + taken->port(), "bind: address already in use"},
        {"no-port", "missing port in address"},
    };
    for (const auto& [addr, want] : cases) {
        try {
            listenAndServe(addr);
            // Reached only if the call returns without throwing. It records the failure and lets
            // the loop go on to the next address.
            ADD_FAILURE() << addr;
        } catch (const NetError& e) {
            // Searches within the message, so the error may carry more text around the expected
            // words.
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace tq::net
