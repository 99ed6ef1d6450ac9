/*
 * Downloads from small Python servers on the loopback address and checks the body received, the
 * handling of redirects and proxies, and the choice of trusted roots. Each server is started
 * through popen, reports its port on its output and ends after a fixed number of requests, so a
 * test that makes more requests must raise that number too; pclose waits for the server to end.
 */
#include "net/download.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/util/pki_fixture.h"

namespace tq::net {
using util::Url;
namespace {

// A loopback HTTP server that answers every path with 404 and a body, except
// /redir which redirects; it serves three requests (or waits 10 s for each)
// and exits by itself.
constexpr const char* kServer = R"(/usr/bin/python3 -c '
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(s):
        if s.path == "/redir":
            s.send_response(302); s.send_header("Location", "/gone"); s.send_header("Content-Length", "0"); s.end_headers(); return
        b = ("not here: " + s.path).encode()
        s.send_response(404); s.send_header("Content-Length", str(len(b))); s.end_headers(); s.wfile.write(b)
    def log_message(*a): pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
srv.timeout = 10
print(srv.server_port, flush=True)
for _ in range(3): srv.handle_request()
')";

TEST(Download, BodyWhateverTheStatusAndNoEnvironmentProxy) {
    std::FILE* server = ::popen(kServer, "r");
    ASSERT_NE(server, nullptr);
    int port = 0;
    // This waits until the server prints its port, which it does only after binding it, so the
    // first request cannot come too early.
    ASSERT_EQ(std::fscanf(server, "%d", &port), 1);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);  // would fail every request if consulted
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);

    // This uses the first of the server's three requests; the redirect below takes the other two,
    // one for /redir and one for /gone.
    EXPECT_EQ(DownloadFile(base + "/x", Url{}), "not here: /x");

    // The process number keeps test runs at the same time from writing to one file.
    auto path = std::filesystem::temp_directory_path() / ("tq_dl_" + std::to_string(::getpid()));
    DownloadArt(base + "/redir", Url{}, path.string());
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // The file must hold the body of the redirect's target, not the empty one of the 302 answer.
    EXPECT_EQ(ss.str(), "not here: /gone");
    std::filesystem::remove(path);

    // A given proxy is used: a closed one makes the request fail.
    EXPECT_THROW(DownloadFile(base + "/x", Url::Parse("http://127.0.0.1:1")), std::runtime_error);
    EXPECT_THROW(DownloadArt(base + "/x", Url{}, "/nonexistent-dir/f"), std::runtime_error);

    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::pclose(server);
}

// An HTTPS server on the test PKI's service certificate answering two GETs.
std::string tlsServer(const test::Pki& pki) {
    // The shell gets the script in single quotes, so the folder and the passphrase may contain
    // neither a single quote nor, as they end up in Python strings, a double quote.
    return "/usr/bin/python3 -c '\n"
           "import http.server, ssl\n"
           "class H(http.server.BaseHTTPRequestHandler):\n"
           "    def do_GET(s):\n"
           "        s.send_response(200); s.send_header(\"Content-Length\", \"2\"); s.end_headers(); s.wfile.write(b\"ok\")\n"
           "    def log_message(*a): pass\n"
           "srv = http.server.HTTPServer((\"127.0.0.1\", 0), H)\n"
           "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
           "ctx.load_cert_chain(\"" + pki.dir + "/service.crt\", \"" + pki.dir + "/service.key\", \"" +
           pki.passphrase + "\")\n"
           "srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
           "srv.timeout = 10\n"
           "print(srv.server_port, flush=True)\n"
           "for _ in range(2):\n"
           "    try: srv.handle_request()\n"
           "    except Exception: pass\n"
           "'";
}

TEST(Download, TrustsTheRootsNamedBySslCertFile) {
    const test::Pki& pki = test::TestPki();
    std::FILE* server = ::popen(tlsServer(pki).c_str(), "r");
    ASSERT_NE(server, nullptr);
    int port = 0;
    ASSERT_EQ(std::fscanf(server, "%d", &port), 1);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/f";

    ::setenv("SSL_CERT_FILE", (pki.dir + "/stranger.crt").c_str(), 1);
    // This attempt fails because the named root did not sign the server's certificate, and it uses
    // up one of the server's two turns. The next one succeeds in the same process after only the
    // variable has changed, so the root file has to be looked up for each download and not kept
    // from the first.
    EXPECT_THROW(DownloadFile(url, Url{}), std::runtime_error);
    ::setenv("SSL_CERT_FILE", (pki.dir + "/root.crt").c_str(), 1);
    EXPECT_EQ(DownloadFile(url, Url{}), "ok");
    ::unsetenv("SSL_CERT_FILE");
    ::pclose(server);
}

}  // namespace
}  // namespace tq::net
