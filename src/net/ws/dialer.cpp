/*
 * Opens a client WebSocket connection: it parses the URL, connects directly or through an HTTP
 * proxy tunnel, adds TLS for "wss", sends the upgrade request and checks the answer. Dial drives
 * these steps in that order and hands the finished transport to a Conn, together with any bytes
 * that arrived behind the response. One deadline covers the proxy exchange, the TLS handshake and
 * the upgrade, and a stop request closes the TCP connection under whichever of them is running.
 */
#include "net/ws/dialer.h"

#include "net/dial.h"
#include "net/ws/error.h"
#include "net/ws/handshake.h"

namespace tq::net::ws {

namespace {
// Decodes %XX escapes and copies malformed ones unchanged: "a%3Ab" becomes "a:b", while "50%"
// stays as it is.
std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Runs only when the URL names no port, so Dial and connectVia still check the scheme themselves.
std::string defaultPort(const std::string& scheme) {
    if (scheme == "ws" || scheme == "http") return "80";
    if (scheme == "wss" || scheme == "https") return "443";
    throw Error("websocket: unsupported URL scheme \"" + scheme + "\"");
}

// Everything left of the handshake after the transport is up.
std::string requestText(const DialTarget& t, const Header& extra, const std::string& key, bool offerDeflate) {
    std::string host = t.hostPort();
    std::string fields;
    for (const auto& [k, v] : extra.fields()) {
        // A line break in a field would let a value write headers of its own.
        if ((k + v).find_first_of("\r\n") != std::string::npos || k.empty())
            throw Error("websocket: invalid header field " + k);
        // Comparing the canonical name catches these fields however the caller spelled their case.
        const std::string ck = canonicalHeaderKey(k);
        if (ck == "Host") {
            host = v;
        } else if (ck == "Upgrade" || ck == "Connection" || ck == "Sec-Websocket-Key" || ck == "Sec-Websocket-Version" ||
                   ck == "Sec-Websocket-Extensions") {
            // The request writes these fields itself. A second key, for instance, could differ
            // from the one Dial checks the server's answer against.
            throw Error("websocket: duplicate header not allowed: " + ck);
        } else {
            fields += ck + ": " + v + "\r\n";
        }
    }
    std::string req = "GET " + t.requestUri + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    if (offerDeflate) req += std::string("Sec-WebSocket-Extensions: ") + kDeflateExtension + "\r\n";
    return req + fields + "\r\n";
}

// Returns a TCP connection that reaches t, either direct or as a CONNECT tunnel through an http
// proxy. A tunnel comes back with the handshake deadlines still set; Dial sets them again and
// clears them at the end.
std::shared_ptr<TcpConn> connectVia(const std::optional<std::string>& proxy, const DialTarget& t,
                                    std::chrono::milliseconds timeout, Deadline deadline, const std::stop_token& stop) {
    if (!proxy || proxy->empty()) return dial(t.host, t.port, timeout, stop);
    const DialTarget p = ParseDialUrl(*proxy);
    if (p.scheme != "http") throw Error("websocket: unsupported proxy scheme \"" + p.scheme + "\"");
    auto tcp = dial(p.host, p.port, timeout, stop);
    const std::stop_callback cut(stop, [&tcp] { tcp->close(); });
    tcp->setReadDeadline(deadline);
    tcp->setWriteDeadline(deadline);
    std::string req = "CONNECT " + t.hostPort() + " HTTP/1.1\r\nHost: " + t.hostPort() + "\r\n";
    if (p.hasUser) req += "Proxy-Authorization: Basic " + Base64(p.user + ":" + p.password) + "\r\n";
    req += "\r\n";
    tcp->write(req.data(), req.size());
    // The answer to CONNECT is read without a body, because what follows a successful head already
    // belongs to the tunnel.
    ResponseHead r = ReadResponse(*tcp, true);
    if (r.status != 200) {
        tcp->close();
        throw HandshakeError("websocket: proxy answered " + std::to_string(r.status), r.status, r.body, r.header);
    }
    // In both TLS and the WebSocket handshake the client speaks first, so nothing can rightly
    // arrive yet. Only tcp is returned, so such bytes would also be lost to the next reader.
    if (!r.rest.empty()) {
        tcp->close();
        throw HandshakeError("websocket: proxy sent data before the tunnel opened");
    }
    return tcp;
}
}  // namespace

std::string DialTarget::hostPort() const {
    // The brackets keep the address's own colons apart from the port: "::1" with port "80" gives
    // "[::1]:80".
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + port;
}

DialTarget ParseDialUrl(const std::string& url) {
    DialTarget t;
    const size_t se = url.find("://");
    if (se == std::string::npos) throw Error("websocket: bad URL \"" + url + "\"");
    t.scheme = url.substr(0, se);
    for (auto& ch : t.scheme) ch = char(tolower(uint8_t(ch)));
    std::string rest = url.substr(se + 3);
    const size_t pe = rest.find_first_of("/?#");
    std::string auth = rest.substr(0, pe);
    std::string tail = pe == std::string::npos ? "" : rest.substr(pe);
    // The last '@' ends the user info, so a raw '@' in a password is kept. Splitting comes before
    // decoding, so an escaped ':' or '@' never acts as a separator.
    if (const size_t at = auth.rfind('@'); at != std::string::npos) {
        const std::string ui = auth.substr(0, at);
        auth = auth.substr(at + 1);
        const size_t colon = ui.find(':');
        t.user = percentDecode(ui.substr(0, colon));
        if (colon != std::string::npos) t.password = percentDecode(ui.substr(colon + 1));
        t.hasUser = true;
    }
    if (!auth.empty() && auth[0] == '[') {
        const size_t rb = auth.find(']');
        if (rb == std::string::npos) throw Error("websocket: bad URL \"" + url + "\"");
        t.host = auth.substr(1, rb - 1);
        if (rb + 1 < auth.size() && auth[rb + 1] == ':') t.port = auth.substr(rb + 2);
    } else {
        const size_t colon = auth.rfind(':');
        t.host = auth.substr(0, colon);
        if (colon != std::string::npos) t.port = auth.substr(colon + 1);
    }
    if (t.host.empty()) throw Error("websocket: bad URL \"" + url + "\"");
    if (t.port.empty()) t.port = defaultPort(t.scheme);
    if (const size_t hash = tail.find('#'); hash != std::string::npos) tail.resize(hash);
    t.requestUri = tail.empty() || tail[0] != '/' ? "/" + tail : tail;
    return t;
}

std::pair<std::shared_ptr<Conn>, Response> Dialer::Dial(const std::string& url, const Header& headers) const {
    const DialTarget t = ParseDialUrl(url);
    if (t.scheme != "ws" && t.scheme != "wss") throw Error("websocket: bad scheme \"" + t.scheme + "\"");
    const std::string key = NewChallengeKey();
    // Built before connecting, so a bad header field fails the call without any network traffic.
    const std::string req = requestText(t, headers, key, opt_.enableCompression);
    // A fixed point in time, so the steps after connecting share what is left of it; dial gets the
    // timeout as a duration of its own.
    const Deadline deadline = opt_.handshakeTimeout.count() > 0 ? Clock::now() + opt_.handshakeTimeout : Deadline{};
    const auto proxy = opt_.proxy ? opt_.proxy(url) : std::nullopt;

    auto tcp = connectVia(proxy, t, opt_.handshakeTimeout, deadline, opt_.stop);
    ConnPtr nc = tcp;
    // A stop cuts the handshake as a close would.
    const std::stop_callback cut(opt_.stop, [&tcp] { tcp->close(); });
    try {
        tcp->setReadDeadline(deadline);
        tcp->setWriteDeadline(deadline);
        if (t.scheme == "wss") {
            auto tls = std::make_shared<TlsConn>(tcp, opt_.tls ? opt_.tls : TlsContext::client(), t.host);
            tls->handshake();
            // From here on, all reads and writes must go through the TLS layer. If its handshake
            // throws, nc is still the plain connection, and the catch block closes that.
            nc = tls;
        }
        nc->write(req.data(), req.size());
        ResponseHead r = ReadResponse(*nc, false);
        Response resp{r.status, r.header, r.body};
        // The accept value is derived from this call's random key, so a canned or cached 101
        // answer does not pass.
        if (r.status != 101 || !HeaderHasToken(r.header, "Upgrade", "websocket") ||
            !HeaderHasToken(r.header, "Connection", "upgrade") ||
            r.header.get("Sec-Websocket-Accept") != AcceptKey(key)) {
            throw HandshakeError("websocket: bad handshake", r.status, r.body, r.header, r.bodyError);
        }
        bool compress = false;
        for (const auto& e : ParseExtensions(r.header)) {
            if (e.name != "permessage-deflate" || !opt_.enableCompression)
                throw HandshakeError("websocket: server chose an extension that was not offered", r.status);
            compress = true;
        }
        // Clears the handshake deadlines, which would otherwise cut off later reads and writes on
        // the open connection.
        nc->setReadDeadline(Deadline{});
        nc->setWriteDeadline(Deadline{});
        ConnOptions o;
        o.readBufferSize = opt_.readBufferSize;
        o.writeBufferSize = opt_.writeBufferSize;
        o.maxReadBufferSize = opt_.maxReadBufferSize;
        o.readLimit = opt_.readLimit;
        o.compression = compress;
        // The server may send its first frames right behind the 101 head. They were read along
        // with it and must reach the Conn before anything new from the socket.
        o.buffered = std::move(r.rest);
        return {std::make_shared<Conn>(nc, std::move(o)), std::move(resp)};
    } catch (...) {
        nc->close();
        throw;
    }
}

}  // namespace tq::net::ws
