// ResponseWriter: what a handler answers with. The answer is buffered and
// written once the handler returns, with Content-Length (hijack() takes the
// connection instead). Used by the one handler thread of its request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "net/conn.h"
#include "net/http_header.h"
#include "net/http_request.h"

namespace tq::net {

// The connection taken over by a handler, with the bytes already read from
// it past the request (they belong to whatever protocol follows).
struct Hijacked {
    ConnPtr conn;
    std::string buffered;
};

class ResponseWriter {
public:
    // `readAhead`: bytes read past the request, handed out by hijack();
    // `onHijack`: told when the handler takes the connection.
    ResponseWriter(ConnPtr conn, std::string* readAhead, std::function<void()> onHijack = {})
        : conn_(std::move(conn)), readAhead_(readAhead), onHijack_(std::move(onHijack)) {}

    Header& header() { return header_; }
    // First call fixes the status; later calls are ignored.
    void writeHeader(int status);
    // Appends to the body; fixes status 200 when none was written yet.
    void write(std::string_view data);

    // Takes the connection; the server writes nothing more on it and leaves
    // it open. Throws std::logic_error when called twice.
    Hijacked hijack();
    bool hijacked() const { return hijacked_; }

    int status() const { return status_ ? status_ : 200; }
    bool wroteHeader() const { return status_ != 0; }
    const std::string& body() const { return body_; }

private:
    ConnPtr conn_;
    std::string* readAhead_;
    std::function<void()> onHijack_;
    Header header_;
    std::string body_;
    int status_ = 0;
    bool hijacked_ = false;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Adds a Set-Cookie field in the usual attribute order.
void setCookie(ResponseWriter& w, const Cookie& c);
std::string cookieText(const Cookie& c);
// Location (relative targets resolved against the request path) and, for
// GET and HEAD, a short HTML body.
void redirect(ResponseWriter& w, const Request& r, const std::string& url, int code);
// Plain-text error: "text\n" with Content-Type text/plain; charset=utf-8.
void httpError(ResponseWriter& w, const std::string& text, int code);
void notFound(ResponseWriter& w, const Request& r);
const char* statusText(int code);

}  // namespace tq::net
