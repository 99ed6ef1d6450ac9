/*
 * Runs TLS connections over loopback sockets, with certificates made in memory for each test. A
 * listener holds the server context while a second thread accepts, because dialTls completes the
 * handshake before it returns and needs the other side to answer. The tests then push checkable
 * byte patterns both ways at once, close under a blocked reader, and offer certificates, names and
 * keys that must be refused. Threads hand their results back through futures, which are collected
 * before the listener they refer to goes away.
 */
#include "net/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "net/dial.h"
#include "net/listener.h"
#include "test_pki.h"

namespace tq::net {
namespace {

using namespace std::chrono_literals;

// A connected pair with the handshake finished on both ends.
struct TlsPair {
    std::shared_ptr<TlsConn> client;
    ConnPtr server;
};

// Connects both ends within one process. The client takes the server's own certificate as its only
// root, and `name` is the host name it checks that certificate against.
TlsPair connectTls(const testing::TestCert& cert, const std::string& name = "localhost") {
    auto l = Listener::listen("127.0.0.1", "0", TlsContext::serverFromPem(cert.certPem, cert.keyPem));
    // The lambda borrows the listener by reference; accepted.get() in the return statement
    // finishes before the listener is destroyed.
    auto accepted = std::async(std::launch::async, [&] {
        auto c = std::dynamic_pointer_cast<TlsConn>(l->accept());
        c->handshake();
        return ConnPtr(c);
    });
    auto client = dialTls("127.0.0.1", l->port(), 5s, TlsContext::clientWithRoots(cert.certPem), name);
    return {client, accepted.get()};
}

// Bytes of stream `seed` at offset i: both sides can check what arrives.
char patternByte(uint32_t seed, size_t i) { return static_cast<char>((i * 2654435761u + seed) >> 7); }

// Sends `total` pattern bytes in pieces of random size. The generator starts from `seed`, so a
// failing run repeats with the same pieces.
void sendPattern(Conn& c, uint32_t seed, size_t total) {
    std::mt19937 rnd(seed);
    std::string buf;
    for (size_t at = 0; at < total;) {
        // Between 1 and 40000 bytes, cut to what is left: pieces fall on both sides of the
        // 16384-byte limit of a TLS record.
        size_t n = std::min<size_t>(total - at, 1 + rnd() % 40000);
        buf.resize(n);
        for (size_t k = 0; k < n; ++k) buf[k] = patternByte(seed, at + k);
        if (rnd() % 2) {
            c.write(buf.data(), n);
        } else {  // split over two buffers to run writev too
            // For n = 1 the first buffer is empty and the second holds the byte, so writev meets
            // empty buffers too.
            iovec iov[2] = {{buf.data(), n / 2}, {buf.data() + n / 2, n - n / 2}};
            c.writev(iov, 2);
        }
        at += n;
    }
}

// Returns the offset of the first wrong byte, or `total` when all matched.
size_t checkPattern(Conn& c, uint32_t seed, size_t total) {
    char buf[16384];
    size_t at = 0;
    while (at < total) {
        size_t n = c.read(buf, sizeof buf);
        // An early end of stream gives an offset below `total`, so the caller's comparison fails
        // and shows where the data stopped.
        if (n == 0) return at;
        for (size_t k = 0; k < n; ++k)
            if (buf[k] != patternByte(seed, at + k)) return at + k;
        at += n;
    }
    return at;
}

// Both ends read and write at the same time from four threads, 24 MiB each way. Seeds 1 and 2 tell
// the directions apart, so bytes that leak from one stream into the other do not match.
TEST(TlsConn, FullDuplexUnderLoadKeepsBothStreamsIntact) {
    auto cert = testing::makeTestCert();
    auto [client, server] = connectTls(cert);
    constexpr size_t kTotal = 24 << 20;
    // The init-capture gives the thread its own shared pointer; a structured binding cannot be
    // captured by name before C++20.
    auto cw = std::async(std::launch::async, [&, c = client] { sendPattern(*c, 1, kTotal); });
    auto sw = std::async(std::launch::async, [&, s = server] { sendPattern(*s, 2, kTotal); });
    auto cr = std::async(std::launch::async, [&, c = client] { return checkPattern(*c, 2, kTotal); });
    auto sr = std::async(std::launch::async, [&, s = server] { return checkPattern(*s, 1, kTotal); });
    EXPECT_EQ(cr.get(), kTotal);
    EXPECT_EQ(sr.get(), kTotal);
    cw.get();
    sw.get();
    client->close();
    char c;
    EXPECT_EQ(server->read(&c, 1), 0u);  // close_notify reads as end of stream
}

TEST(TlsConn, CloseWakesReaderBlockedInsideTls) {
    auto cert = testing::makeTestCert();
    auto [client, server] = connectTls(cert);
    auto reader = std::async(std::launch::async, [c = client] {
        char buf[64];
        try {
            c->read(buf, sizeof buf);
        } catch (const NetError& e) {
            return e.closed();
        }
        return false;
    });
    // Gives the reader time to block inside the TLS read before the close.
    std::this_thread::sleep_for(30ms);
    client->close();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(reader.get());
}

TEST(TlsConn, ClientRefusesPeersItCannotTrust) {
    auto cert = testing::makeTestCert();
    auto other = testing::makeTestCert();
    struct Case {
        const char* name;
        std::string serverName;
        std::shared_ptr<TlsContext> ctx;
        const char* reason;
    };
    const Case cases[] = {
        {"wrong host name", "example.org", TlsContext::clientWithRoots(cert.certPem), "verify"},
        {"unknown root", "localhost", TlsContext::clientWithRoots(other.certPem), "verify"},
        {"IP in the name check", "127.0.0.2", TlsContext::clientWithRoots(cert.certPem), "verify"},
    };
    for (const auto& tc : cases) {
        auto l = Listener::listen("127.0.0.1", "0", TlsContext::serverFromPem(cert.certPem, cert.keyPem));
        // The server's handshake may fail once the client gives up. That is expected here, so the
        // error is dropped and only the client's is checked.
        auto srv = std::async(std::launch::async, [&] {
            auto c = std::dynamic_pointer_cast<TlsConn>(l->accept());
            try {
                c->handshake();
            } catch (const NetError&) {
            }
        });
        try {
            dialTls("127.0.0.1", l->port(), 5s, tc.ctx, tc.serverName);
            ADD_FAILURE() << tc.name << ": handshake succeeded";
        } catch (const NetError& e) {
            EXPECT_NE(std::string(e.what()).find(tc.reason), std::string::npos) << tc.name << ": " << e.what();
        }
        // Waits for the thread, which still uses this round's listener.
        srv.get();
    }
}

TEST(TlsConn, SystemRootsFollowSslCertFileAndServerLoadsFromFiles) {
    auto cert = testing::makeTestCert();
    std::string certFile = testing::writeTempFile(cert.certPem, ".crt");
    std::string keyFile = testing::writeTempFile(cert.keyPem, ".key");
    auto l = Listener::listen("127.0.0.1", "0", TlsContext::serverFromFiles(certFile, keyFile));
    // No handshake() call here: the handshake has to complete through accept and read alone.
    auto srv = std::async(std::launch::async, [&] {
        auto c = l->accept();
        char buf[5];
        size_t n = c->read(buf, sizeof buf);
        c->write(buf, n);
    });
    ::setenv("SSL_CERT_FILE", certFile.c_str(), 1);
    // The variable must be set before this call and stay set until it returns, since the default
    // roots are looked up on the way.
    auto client = dialTls("localhost", l->port(), 5s);  // default context: the system roots
    ::unsetenv("SSL_CERT_FILE");
    client->write("hello", 5);
    char buf[5];
    size_t got = 0;
    while (got < 5) got += client->read(buf + got, 5 - got);
    EXPECT_EQ(std::string(buf, 5), "hello");
    srv.get();
    std::remove(certFile.c_str());
    std::remove(keyFile.c_str());
}

TEST(TlsContext, BadKeyMaterialIsRefusedWithReason) {
    auto cert = testing::makeTestCert();
    auto other = testing::makeTestCert();
    // Both texts are well-formed on their own; the key just does not belong to the certificate.
    EXPECT_THROW(TlsContext::serverFromPem(cert.certPem, other.keyPem), std::runtime_error);
    EXPECT_THROW(TlsContext::serverFromPem("not pem", cert.keyPem), std::runtime_error);
    EXPECT_THROW(TlsContext::serverFromFiles("/nonexistent.crt", "/nonexistent.key"), std::runtime_error);
}

}  // namespace
}  // namespace tq::net
