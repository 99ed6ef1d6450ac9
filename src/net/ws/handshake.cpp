/*
 * Holds the handshake pieces: making and checking keys, reading tokens and extensions out of
 * header fields, and reading an HTTP response from a connection. AcceptKey and NewChallengeKey
 * both encode through Base64, and the header helpers share split, which also trims. ReadResponse
 * feeds an incremental parser until the response is complete and keeps the bytes it did not
 * consume for the caller.
 */
#include "net/ws/handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/ws/error.h"

namespace tq::net::ws {

namespace http = boost::beast::http;

std::string Base64(std::string_view bytes) {
    // Four characters for every three bytes, rounded up, plus the NUL that EVP_EncodeBlock
    // appends: 16 bytes need 24 + 1. The resize then drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n);
    return out;
}

std::string AcceptKey(std::string_view key) {
    const std::string s = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha1(), nullptr);
    // The raw 20-byte digest is encoded, not its hex text, which gives 28 characters.
    return Base64(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string NewChallengeKey() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw Error("websocket: no random source for the key");
    return Base64(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

bool ValidChallengeKey(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") return false;
    unsigned char out[24];
    // EVP_DecodeBlock counts padding as data, so 24 valid characters yield 18 although the key has
    // 16 bytes. Bad characters yield -1.
    return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18;
}

namespace {
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Keeps empty pieces: "a,,b" gives three, and an empty string gives one. ParseExtensions therefore
// skips offers without a name.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        const size_t end = s.find(sep, start);
        out.push_back(trim(s.substr(start, end == std::string_view::npos ? s.npos : end - start)));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}
}  // namespace

// Splitting on commas lets "Connection: keep-alive, Upgrade" match the token "upgrade".
bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
    for (const auto& v : h.values(name))
        for (const auto& t : split(v, ','))
            if (equalsIgnoreCase(t, token)) return true;
    return false;
}

std::vector<Extension> ParseExtensions(const Header& h) {
    std::vector<Extension> out;
    for (const auto& v : h.values("Sec-WebSocket-Extensions")) {
        for (const auto& offer : split(v, ',')) {
            auto parts = split(offer, ';');
            if (parts.empty() || parts[0].empty()) continue;
            Extension e{parts[0], {}};
            for (size_t i = 1; i < parts.size(); ++i) {
                const size_t eq = parts[i].find('=');
                // A parameter without '=' gets an empty value, and one pair of surrounding quotes
                // is removed, so x="10" and x=10 read the same.
                std::string val = eq == std::string::npos ? "" : trim(parts[i].substr(eq + 1));
                if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
                e.params.emplace_back(trim(parts[i].substr(0, eq)), val);
            }
            out.push_back(std::move(e));
        }
    }
    return out;
}

ResponseHead ReadResponse(net::Conn& c, bool noBody) {
    http::response_parser<http::string_body> p;
    p.header_limit(64 * 1024);
    p.body_limit(1 << 20);
    p.skip(noBody);
    std::string buf;
    size_t used = 0;
    char tmp[4096];
    boost::beast::error_code ec;
    std::string bodyError;
    while (!p.is_done()) {
        // Parse what is buffered first: the header and the body are taken in
        // separate steps.
        while (used < buf.size() && !p.is_done()) {
            const size_t n = p.put(boost::asio::buffer(buf.data() + used, buf.size() - used), ec);
            used += n;
            // Not a failure: the parser has only part of an element. The bytes it left stay in buf
            // and are offered again with the next read.
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) throw HandshakeError("websocket: bad handshake response: " + ec.message());
            if (n == 0) break;
        }
        // A 1xx response has no body, so whatever follows a 101 head is already WebSocket data and
        // must not be parsed as HTTP.
        if (p.is_done() || (p.is_header_done() && p.get().result_int() / 100 == 1)) break;
        buf.erase(0, used);
        used = 0;
        size_t n = 0;
        try {
            n = c.read(tmp, sizeof tmp);
        } catch (const NetError& e) {
            // Without a full header there is no status to report, so the network error goes up as
            // it is.
            if (!p.is_header_done()) throw;
            bodyError = e.what();
            break;
        }
        if (n == 0) {
            if (!p.is_header_done()) throw HandshakeError("websocket: bad handshake: unexpected EOF");
            // A body without a declared length ends at EOF, which is fine; put_eof sets an error
            // only if the message was cut short.
            p.put_eof(ec);
            if (ec) bodyError = "unexpected EOF";
            break;
        }
        buf.append(tmp, n);
    }
    ResponseHead r;
    r.bodyError = std::move(bodyError);
    const auto& m = p.get();
    r.status = m.result_int();
    for (const auto& f : m) r.header.add(std::string(f.name_string()), std::string(f.value()));
    r.body = m.body();
    // On a complete response the loop ends before the erase, so used still marks where the
    // response stopped.
    r.rest = buf.substr(used);
    return r;
}

}  // namespace tq::net::ws
