/*
 * Collects a handler's answer in memory and offers helpers that fill it in. ResponseWriter gathers
 * status, header and body without writing to the connection, which it only hands out through
 * hijack. The helpers work through its public methods and depend on their order: the first status
 * given stays, and writing body text fixes 200 if none was given, so they call writeHeader before
 * write.
 */
#include "net/http_response.h"

#include <stdexcept>

#include "net/content_type.h"
#include "net/serve_mux.h"

namespace tq::net {

namespace {

// Works on one input character at a time, so the '&' of an entity just added is not escaped again.
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// True when a colon ends a leading run of scheme characters that starts with a letter: "mailto:x"
// passes, while ":x", "1a:x" and "/a:b" fail at their first character.
bool hasScheme(const std::string& url) {
    for (size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        if (c == ':') return i > 0;
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
    }
    return false;
}

// A target without scheme and host is made absolute against the request's
// directory and cleaned, keeping its trailing slash and query.
std::string resolveLocation(const Request& r, const std::string& url) {
    // A target starting with "//" names its own host, so it is passed through like one with a
    // scheme.
    if (hasScheme(url) || url.rfind("//", 0) == 0) return url;
    std::string path = url, query;
    // The query is set aside so that slashes or dots in it are not treated as part of the path.
    if (auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q);
        path = path.substr(0, q);
    }
    if (path.empty() || path[0] != '/') {
        // The directory runs up to and including the last slash: for the request path "/a/b" it is
        // "/a/", and the target "c" becomes "/a/c".
        std::string dir = r.path.empty() ? "/" : r.path.substr(0, r.path.rfind('/') + 1);
        path = dir + path;
    }
    // Noted before cleaning, so the slash can be put back if cleanPath drops it; the second test
    // keeps "/" from becoming "//".
    bool trailing = !path.empty() && path.back() == '/';
    path = cleanPath(path);
    if (trailing && path.back() != '/') path += '/';
    return path + query;
}

}  // namespace

void ResponseWriter::writeHeader(int status) {
    // 0 stands for no status yet, which is also what wroteHeader() tests.
    if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view data) {
    writeHeader(200);
    body_.append(data);
}

Hijacked ResponseWriter::hijack() {
    if (hijacked_) throw std::logic_error("http: connection has been hijacked");
    // Set before the callback runs, so the callback already sees hijacked() as true, and a second
    // hijack() throws even if the callback failed.
    hijacked_ = true;
    if (onHijack_) onHijack_();
    return {conn_, readAhead_ ? std::move(*readAhead_) : std::string{}};
}

std::string cookieText(const Cookie& c) {
    std::string v = c.value;
    // Request::cookies strips one surrounding pair of quotes, so a value such as "a b" is read
    // back without them.
    if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
    std::string out = c.name + "=" + v;
    if (!c.path.empty()) out += "; Path=" + c.path;
    if (!c.domain.empty()) out += "; Domain=" + c.domain;
    if (c.expires) out += "; Expires=" + httpDate(*c.expires);
    // A maxAge of 0 writes no Max-Age at all; a negative one is what sends "Max-Age=0".
    if (c.maxAge > 0) out += "; Max-Age=" + std::to_string(c.maxAge);
    if (c.maxAge < 0) out += "; Max-Age=0";
    if (c.httpOnly) out += "; HttpOnly";
    if (c.secure) out += "; Secure";
    return out;
}

void setCookie(ResponseWriter& w, const Cookie& c) { w.header().add("Set-Cookie", cookieText(c)); }

void redirect(ResponseWriter& w, const Request& r, const std::string& url, int code) {
    std::string location = resolveLocation(r, url);
    w.header().set("Location", location);
    // Read before the type is set below, because it also decides about the body: a handler that
    // chose its own Content-Type gets no HTML link.
    bool hadType = w.header().has("Content-Type");
    if (!hadType && (r.method == "GET" || r.method == "HEAD")) w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(code);
    if (!hadType && r.method == "GET")
        w.write("<a href=\"" + htmlEscape(location) + "\">" + statusText(code) + "</a>.\n\n");
}

void httpError(ResponseWriter& w, const std::string& text, int code) {
    // A length set earlier for another body would not fit the error text.
    w.header().del("Content-Length");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(code);
    w.write(text + "\n");
}

void notFound(ResponseWriter& w, const Request&) { httpError(w, "404 page not found", 404); }

const char* statusText(int code) {
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unknown code gives an empty string rather than null, so redirect can append the result
    // unchecked.
    default: return "";
    }
}

}  // namespace tq::net
