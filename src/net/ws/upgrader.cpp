/*
 * Turns an HTTP request into a WebSocket connection. The request is checked while the response
 * writer still owns the connection, so a refusal can go out as an ordinary HTTP error. After the
 * hijack the 101 answer is written straight to the connection, and a failure can only close it.
 * The compression choice made from the client's offers goes into both the answer and the options
 * of the new connection, so the two ends agree.
 */
#include "net/ws/upgrader.h"

#include "net/ws/error.h"
#include "net/ws/handshake.h"

namespace tq::net::ws {

namespace {
// Sets the version header before the error is written, so that the refusal also tells the client
// which version is spoken here.
[[noreturn]] void refuse(ResponseWriter& w, int status, const std::string& why) {
    w.header().set("Sec-Websocket-Version", "13");
    httpError(w, statusText(status), status);
    throw HandshakeError("websocket: the client is not using the websocket protocol: " + why, status);
}

// A deflate offer we can serve: our compressor's window is always 15 bits.
bool deflateOffered(const Header& h) {
    // Offers are tried in the client's order and one that fits is enough: with
    // server_max_window_bits=10 in the first and no parameters in the second, the first is passed
    // over and the second makes the result true.
    for (const auto& e : ParseExtensions(h)) {
        if (e.name != "permessage-deflate") continue;
        bool ok = true;
        for (const auto& [k, v] : e.params)
            if (k == "server_max_window_bits" && !v.empty() && v != "15") ok = false;
        if (ok) return true;
    }
    return false;
}
}  // namespace

std::shared_ptr<Conn> Upgrader::Upgrade(ResponseWriter& w, const Request& r, const Header& responseHeader) const {
    if (!HeaderHasToken(r.header, "Connection", "upgrade")) refuse(w, 400, "'upgrade' token not found in 'Connection' header");
    if (!HeaderHasToken(r.header, "Upgrade", "websocket")) refuse(w, 400, "'websocket' token not found in 'Upgrade' header");
    if (r.method != "GET") refuse(w, 405, "request method is not GET");
    if (r.header.get("Sec-Websocket-Version") != "13") refuse(w, 400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    const std::string key = r.header.get("Sec-Websocket-Key");
    if (!ValidChallengeKey(key)) refuse(w, 400, "'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length");

    const bool compress = opt_.enableCompression && deflateOffered(r.header);
    Hijacked h = w.hijack();
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n";
    if (compress) answer += std::string("Sec-WebSocket-Extensions: ") + kDeflateExtension + "\r\n";
    for (const auto& [k, v] : responseHeader.fields()) answer += k + ": " + v + "\r\n";
    answer += "\r\n";
    try {
        h.conn->write(answer.data(), answer.size());
    } catch (...) {
        // The hijacked connection no longer belongs to `w`, so it is closed here before the
        // write's own exception goes on to the caller.
        h.conn->close();
        throw;
    }
    ConnOptions o;
    o.server = true;
    o.readBufferSize = opt_.readBufferSize;
    o.writeBufferSize = opt_.writeBufferSize;
    o.maxReadBufferSize = opt_.maxReadBufferSize;
    o.readLimit = opt_.readLimit;
    o.compression = compress;
    // Bytes that were already read past the request may hold the client's first frames; dropping
    // them would lose the start of the stream.
    o.buffered = std::move(h.buffered);
    return std::make_shared<Conn>(h.conn, std::move(o));
}

}  // namespace tq::net::ws
