// serveConn: the request loop of one HTTP connection (read, dispatch, answer),
// on the connection's own thread.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <stdexcept>

#include "net/content_type.h"
#include "net/conn_stream.h"
#include "net/http_server.h"

namespace tq::net {

namespace http = boost::beast::http;

namespace {

// A field line ("name: value") this long is refused like a header block
// over the limit: no route needs one, and the parser's field store cannot
// hold a name or value much longer.
constexpr size_t kMaxFieldBytes = 64 << 10;

// The default value means close without an answer; ok together with bodyUnread still runs the
// handler.
struct ParseOutcome {
    bool ok = false;
    int errorStatus = 0;  // 0: close without an answer
    std::string errorText;
    bool bodyUnread = false;  // announced, but the route takes none: close after the answer
};

// Splits the request-target into the Request's path, query and host parts.
bool applyTarget(Request& r) {
    std::string t = r.target;
    if (t == "*") {
        r.path = r.rawPath = "*";
        return true;
    }
    if (auto scheme = t.find("://"); t[0] != '/' && scheme != std::string::npos) {
        auto slash = t.find('/', scheme + 3);
        auto qmark = t.find('?', scheme + 3);
        auto end = std::min(slash, qmark);
        r.host = t.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3);
        t = end == std::string::npos ? "/" : (slash == end ? t.substr(end) : "/" + t.substr(end));
    } else if (t[0] != '/') {
        if (r.method != "CONNECT") return false;
        r.host = t;
        r.path = r.rawPath = "";
        return true;
    }
    // Split before unescaping, so an escaped question mark stays part of the path; rawQuery is
    // left as sent.
    auto q = t.find('?');
    r.rawPath = t.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : t.substr(q + 1);
    auto decoded = unescape(r.rawPath, false);
    if (!decoded) return false;
    r.path = *decoded;
    return true;
}

// Reads one request in two stages with a single parser: first the header, which fills `out` so
// that bodyLimit can judge the route, then the body. Bytes received past the request stay in buf,
// so the caller must pass the same buffer for the next one.
ParseOutcome readRequest(Conn& conn, ConnStream& stream, boost::beast::flat_buffer& buf, const HttpServerOptions& opt,
                         const BodyLimit& bodyLimit, Request& out) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.maxHeaderBytes));
    parser.body_limit(boost::none);  // the route's limit applies once the header tells the route
    boost::system::error_code ec;
    static const ParseOutcome kHeaderTooLarge{false, 431, "431 Request Header Fields Too Large"};
    try {
        http::read_header(stream, buf, parser, ec);
    } catch (const std::length_error&) {  // a name or value over what the field store holds
        return kHeaderTooLarge;
    }
    if (ec == http::error::header_limit) return kHeaderTooLarge;
    // A peer that closes between two requests ends a kept connection normally; there is nobody to
    // answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || stream.lastError()) return {};
    if (ec) return {false, 400, "400 Bad Request"};

    auto& msg = parser.get();
    // The 2 stands for the colon and space: a 1-byte name with a 65533-byte value makes 65536 and
    // is refused.
    for (const auto& f : msg)
        if (f.name_string().size() + 2 + f.value().size() >= kMaxFieldBytes) return kHeaderTooLarge;
    out.method = std::string(msg.method_string());
    out.target = std::string(msg.target());
    out.versionMajor = static_cast<int>(msg.version() / 10);
    out.versionMinor = static_cast<int>(msg.version() % 10);
    for (const auto& f : msg) out.header.add(std::string(f.name_string()), std::string(f.value()));
    auto hosts = out.header.values("Host");
    if (hosts.size() > 1 || (hosts.empty() && msg.version() >= 11))
        return {false, 400, "400 Bad Request: missing required Host header"};
    if (!hosts.empty()) out.host = hosts[0];
    // Comes after the Host field is stored, because an absolute target's host replaces it. An
    // empty target is refused first, since applyTarget looks at the first character.
    if (out.target.empty() || !applyTarget(out)) return {false, 400, "400 Bad Request"};
    if (parser.is_done()) return {true, 0, {}};

    // A body is announced: read it only as far as the route takes one.
    const size_t limit = bodyLimit ? bodyLimit(out) : opt.maxBodyBytes;
    // The body's bytes stay unread and would be parsed as the next request, so serveConn closes
    // after the answer.
    if (limit == 0) return {true, 0, {}, true};
    static const ParseOutcome kBodyTooLarge{false, 413, "413 Request Entity Too Large"};
    // A declared length over the limit is refused before 100 Continue goes out, so a client
    // waiting for that need not send the body; a length equal to the limit passes.
    if (auto length = parser.content_length(); length && *length > limit) return kBodyTooLarge;
    parser.body_limit(limit);  // a chunked body is cut off as it passes the limit
    if (equalsIgnoreCase(msg[http::field::expect], "100-continue")) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        try {
            conn.write(kContinue, sizeof kContinue - 1);
        } catch (const NetError&) {
            return {};
        }
    }
    http::read(stream, buf, parser, ec);
    if (ec == http::error::body_limit) return kBodyTooLarge;
    if (stream.lastError() || ec == http::error::partial_message) return {};
    if (ec) return {false, 400, "400 Bad Request"};
    out.body = std::move(msg.body());
    return {true, 0, {}};
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Message framing is decided here: the handler's Content-Length, Transfer-Encoding and Connection
// fields are dropped, then length and closing are set from the body and closeAfter.
void writeResponse(Conn& conn, const Request& r, ResponseWriter& w, bool closeAfter) {
    int status = w.status();
    bool head = r.method == "HEAD";
    const std::string& body = w.body();
    Header& h = w.header();
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
    // Read before the field is deleted. A handler may answer HEAD with a declared length of 5000
    // and an empty body, and 5000 is what goes out.
    std::string declaredLength = head ? h.get("Content-Length") : "";
    h.del("Content-Length");
    h.del("Transfer-Encoding");
    h.del("Connection");
    if (!h.has("Date")) h.set("Date", httpDate(std::chrono::system_clock::now()));
    if (!h.has("Content-Type") && !body.empty() && bodyAllowed(status)) h.set("Content-Type", sniffContentType(body));
    if (bodyAllowed(status)) h.set("Content-Length", declaredLength.empty() ? std::to_string(body.size()) : declaredLength);
    if (closeAfter) h.set("Connection", "close");
    for (const auto& [k, v] : h.fields()) out += k + ": " + v + "\r\n";
    out += "\r\n";
    iovec iov[2] = {{out.data(), out.size()}, {const_cast<char*>(body.data()), body.size()}};
    conn.writev(iov, head || !bodyAllowed(status) ? 1 : 2);
}

// No Content-Length is sent, so the end of the connection marks the end of the text: callers must
// close afterwards.
void writeBareError(Conn& conn, int status, const std::string& text) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    try {
        conn.write(out.data(), out.size());
    } catch (const NetError&) {
    }
}

}  // namespace

void serveConn(const ConnPtr& conn, const Handler& handler, const HttpServerOptions& options,
               std::function<void()> onHijack, const BodyLimit& bodyLimit) {
    ConnStream stream(*conn);
    boost::beast::flat_buffer buf;
    for (;;) {
        if (options.readTimeout.count() > 0) conn->setReadDeadline(Clock::now() + options.readTimeout);
        Request r;
        ParseOutcome parsed = readRequest(*conn, stream, buf, options, bodyLimit, r);
        if (!parsed.ok) {
            if (parsed.errorStatus) writeBareError(*conn, parsed.errorStatus, parsed.errorText);
            break;
        }
        conn->setReadDeadline(Deadline{});
        // Set before the handler runs, so its time counts too: with 30 s, a handler that takes 20
        // s leaves 10 s for sending.
        if (options.writeTimeout.count() > 0) conn->setWriteDeadline(Clock::now() + options.writeTimeout);
        r.remoteAddr = conn->remoteAddr();
        r.localAddr = conn->localAddr();
        r.tls = options.tls != nullptr;
        // A copy of what came in beyond this request, for a handler that takes the connection
        // over; otherwise buf still holds those bytes for the next readRequest.
        std::string readAhead = boost::beast::buffers_to_string(buf.data());
        ResponseWriter w(conn, &readAhead, [&] {
            conn->setWriteDeadline(Deadline{});
            if (onHijack) onHijack();
        });
        bool failed = false;
        try {
            handler(w, r);
        } catch (...) {
            failed = true;  // the handler's own guard is the place to report it
        }
        // Tested before failed: once the connection is taken over, nothing more may be written to
        // it here, even if the handler threw.
        if (w.hijacked()) return;
        if (failed) {
            writeBareError(*conn, 500, "500 Internal Server Error");
            break;
        }
        // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 only when asked to keep it.
        bool keepAlive = r.versionMinor >= 1 ? !r.header.hasToken("Connection", "close")
                                             : r.header.hasToken("Connection", "keep-alive");
        // Must precede writeResponse, which deletes the handler's Connection field.
        keepAlive = keepAlive && !w.header().hasToken("Connection", "close") && !parsed.bodyUnread;
        try {
            writeResponse(*conn, r, w, !keepAlive);
        } catch (const NetError&) {
            break;
        }
        if (!keepAlive) break;
    }
    // Each break above ends here; a hijacked connection returns earlier and stays open.
    conn->close();
}

}  // namespace tq::net
