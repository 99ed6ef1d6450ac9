// Dialer: the calling side of the opening handshake. Immutable after
// construction; any number of threads may dial with one at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "net/http_header.h"
#include "net/tls.h"
#include "net/ws/conn.h"

namespace tq::net::ws {

// Picks the proxy for one request: given the URL being dialled, returns a
// proxy URL ("http://[user:password@]host:port") or nothing for a direct
// connection. May throw to fail the dial.
using ProxyFunc = std::function<std::optional<std::string>(const std::string& url)>;

struct DialerOptions {
    std::chrono::milliseconds handshakeTimeout{45000};  // zero: none
    size_t readBufferSize = 4096;
    size_t writeBufferSize = 4096;
    size_t maxReadBufferSize = 0;  // growth of the read buffer (ConnOptions)
    uint64_t readLimit = kDefaultReadLimit;
    bool enableCompression = false;  // offer permessage-deflate
    ProxyFunc proxy;
    std::shared_ptr<TlsContext> tls;  // for "wss"; null: system roots
    std::stop_token stop;             // a stop ends a dial in progress
};

// The server's answer to the handshake.
struct Response {
    int status = 0;
    Header header;
    std::string body;
};

class Dialer {
public:
    explicit Dialer(DialerOptions o = {}) : opt_(std::move(o)) {}

    // Dials "ws://host[:port]/path?query" or "wss://...". Extra `headers` go
    // out with canonical names; "Host" replaces the URL's host. Throws
    // HandshakeError (carrying the HTTP answer when there was one),
    // NetError, or Error.
    std::pair<std::shared_ptr<Conn>, Response> Dial(const std::string& url, const Header& headers = {}) const;

private:
    DialerOptions opt_;
};

// The parts of a ws/wss or http proxy URL that dialling needs.
struct DialTarget {
    std::string scheme, user, password, host, port, requestUri;
    bool hasUser = false;
    std::string hostPort() const;  // IPv6 in brackets
};
DialTarget ParseDialUrl(const std::string& url);

}  // namespace tq::net::ws
