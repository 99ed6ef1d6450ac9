// proxyRequest runs on the caller's handler thread; an upgraded connection
// gets one task of its own for the upstream-to-client direction, in a group
// of the splice, which waits for it. The two directions share only the two
// connections, which either closes at its end.
#include "net/reverse_proxy.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/addr.h"
#include "net/conn_stream.h"
#include "net/dial.h"
#include "util/tasks.h"

namespace tq::net {

namespace http = boost::beast::http;

namespace {

constexpr const char* kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                     "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

// Drops the hop-by-hop fields and those the Connection field names.
Header endToEnd(const Header& in) {
    // Deletions go to a copy, so the loop can keep walking the fields of `in`.
    Header out = in;
    for (const auto& [k, v] : in.fields())
        if (equalsIgnoreCase(k, "Connection")) {
            size_t start = 0;
            // `<=` lets an empty value or a trailing comma yield one last empty token, which is
            // skipped. "close, X-Foo" deletes "close" and then "X-Foo".
            while (start <= v.size()) {
                size_t comma = v.find(',', start);
                std::string tok = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                tok.erase(0, tok.find_first_not_of(" \t"));
                tok.erase(tok.find_last_not_of(" \t") + 1);
                if (!tok.empty()) out.del(tok);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    // These go even when the Connection field doesn't name them.
    for (const char* h : kHopByHop) out.del(h);
    return out;
}

std::string upstreamRequest(const Request& r, const std::string& hostport, bool upgrade) {
    Header h = endToEnd(r.header);
    // The length is written afresh below from the body in hand, so a copied field would be a
    // second one.
    h.del("Content-Length");
    std::string clientIp = r.remoteAddr;
    try {
        // An address that doesn't split into host and port is forwarded whole.
        clientIp = splitHostPort(r.remoteAddr).first;
    } catch (const std::invalid_argument&) {
    }
    std::string prior = h.get("X-Forwarded-For");
    h.set("X-Forwarded-For", prior.empty() ? clientIp : prior + ", " + clientIp);
    if (!h.has("Host")) h.set("Host", r.host.empty() ? hostport : r.host);
    std::string target = r.rawPath.empty() ? "/" : r.rawPath;
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    std::string out = r.method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : h.fields()) out += k + ": " + v + "\r\n";
    // An empty POST, PUT or PATCH still says "Content-Length: 0"; an empty GET carries no length.
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH")
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    // endToEnd() has removed Upgrade, so its value comes from the original header. Other requests
    // ask for close, as each one dials its own upstream connection.
    out += upgrade ? "Connection: Upgrade\r\nUpgrade: " + r.header.get("Upgrade") + "\r\n" : "Connection: close\r\n";
    return out + "\r\n" + r.body;
}

// Returns at end of stream (a read of 0) or on a NetError from either side; the caller does the
// closing.
void copyUntilEnd(Conn& from, Conn& to) {
    char buf[32 * 1024];
    try {
        while (size_t n = from.read(buf, sizeof buf)) to.write(buf, n);
    } catch (const NetError&) {
    }
}

// Both directions until either ends; then both connections are closed.
void splice(const ConnPtr& client, const ConnPtr& upstream) {
    auto back = util::TaskGroup::Make("proxy splice");
    back->Start("spliceBack", [client, upstream] {
        copyUntilEnd(*upstream, *client);
        client->close();
        upstream->close();
    });
    copyUntilEnd(*client, *upstream);
    // Closing both ends is what releases the other task from a read or write it may be blocked in,
    // so it must come before Join().
    client->close();
    upstream->close();
    back->Join(std::chrono::seconds(5));  // both are closed: it ends at once
}

void answerUpgrade(ResponseWriter& w, http::response<http::string_body>& res, const std::string& upstreamAhead,
                   const ConnPtr& upstream) {
    // From here the handler owns the client connection, so each path below has to close it,
    // directly or through splice().
    Hijacked hj = w.hijack();
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    // Fields are passed unfiltered here, since the client needs the upstream's Connection and
    // Upgrade to complete the switch.
    for (const auto& f : res) head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    // Bytes the upstream sent right behind its header were already read into the parse buffer;
    // they go out first to keep the stream in order.
    head += "\r\n" + upstreamAhead;
    try {
        hj.conn->write(head.data(), head.size());
        // Likewise for client bytes read ahead before the hijack; splice() would not see them.
        if (!hj.buffered.empty()) upstream->write(hj.buffered.data(), hj.buffered.size());
    } catch (const NetError&) {
        hj.conn->close();
        upstream->close();
        return;
    }
    splice(hj.conn, upstream);
}

}  // namespace

void proxyRequest(ResponseWriter& w, Request& r, const std::string& host, const std::string& port) {
    const bool upgrade = r.header.hasToken("Connection", "upgrade") && r.header.has("Upgrade");
    ConnPtr upstream;
    http::response_parser<http::string_body> parser;
    boost::beast::flat_buffer buf;
    try {
        upstream = dial(host, port, std::chrono::seconds(30));
        std::string req = upstreamRequest(r, joinHostPort(host, port), upgrade);
        upstream->write(req.data(), req.size());
        ConnStream stream(*upstream);
        // An answer body over 1 GiB makes the read throw and ends as a 502.
        parser.body_limit(1ull << 30);
        // An answer to HEAD may state a length but has no body; without skip the parser would wait
        // for one.
        if (r.method == "HEAD") parser.skip(true);
        http::read_header(stream, buf, parser);
        // After a 101 the bytes belong to the new protocol, so only the header is parsed and the
        // rest stays in `buf`.
        if (parser.get().result_int() != 101) http::read(stream, buf, parser);
    } catch (const std::exception&) {
        // Null when dial() itself threw. Nothing has been written to `w` yet, so the status can
        // still be 502.
        if (upstream) upstream->close();
        w.writeHeader(502);
        return;
    }
    auto& res = parser.get();
    if (res.result_int() == 101 && upgrade) {
        return answerUpgrade(w, res, boost::beast::buffers_to_string(buf.data()), upstream);
    }
    upstream->close();
    Header fields;
    for (const auto& f : res) fields.add(std::string(f.name_string()), std::string(f.value()));
    // The parser has already undone any chunking, so the upstream's Transfer-Encoding must not
    // reach the client.
    const Header passed = endToEnd(fields);
    for (const auto& [k, v] : passed.fields()) w.header().add(k, v);
    w.writeHeader(static_cast<int>(res.result_int()));
    w.write(res.body());
}

Handler reverseProxy(const std::string& host, const std::string& port) {
    return [host, port](ResponseWriter& w, Request& r) { proxyRequest(w, r, host, port); };
}

}  // namespace tq::net
