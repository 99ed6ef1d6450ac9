// Outgoing HTTP(S) requests over libcurl, for service calls and downloads.
// A request gets a new handle and so a new connection, unless its client
// keeps connections (an idle handle is then shared by the process, with the
// connection its last request left open). Any thread may use any client
// at any time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/http_header.h"
#include "util/url.h"

namespace tq::net {

struct HttpRequest {
    std::string Method = "GET";
    std::string URL;
    net::Header Header;
    std::string Body;
};

// The address as log lines show it: a password in it is replaced by "***".
std::string RedactedURL(const std::string& url);

// A request for `method` on `url`; the address is parsed first, as peers do.
// Throws util::UrlError when the address cannot be made into a request.
HttpRequest NewRequest(const std::string& method, const std::string& url, std::string body = "");

struct HttpResponse {
    int StatusCode = 0;
    net::Header Header;  // of the last answer when redirects were followed
    std::string Body;
};

// A transport or read failure; what() reads like 'Post "<url>": <reason>'.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpClient {
public:
    // Empty: direct; the environment's proxy settings are never consulted.
    util::Url Proxy;
    // Limits of one exchange; zero means none.
    std::chrono::milliseconds Timeout{0};
    std::chrono::milliseconds ConnectTimeout{0};
    // An answer that stays silent this long fails; zero means never.
    std::chrono::milliseconds StallTimeout{0};
    // The request may go out on a connection that an earlier such request
    // left open, and leaves its own open for a later one. Only for requests
    // that a server may see twice: one that got no answer at all (its
    // connection, kept or new, closed or reset before any of the answer
    // came) is sent once more on a new connection.
    bool KeepConnection = false;
    // Only https, for the first request and every redirect.
    bool HttpsOnly = false;

    // Sends and reads the whole answer, following up to 10 redirects.
    // Throws HttpError.
    HttpResponse Do(const HttpRequest& req) const;
    // The same, handing the body to `sink` piece by piece instead of keeping
    // it; a sink answering false ends the exchange with an HttpError.
    HttpResponse Do(const HttpRequest& req, const std::function<bool(std::string_view)>& sink) const;
};

// A client through `proxy` when its text is not empty, direct otherwise. It
// verifies servers against the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured). Connecting and silent answers are bounded by
// ServiceTimeout(); the whole exchange is not, so long downloads work.
HttpClient BoundedClient(const util::Url& proxy);

// The bound of one service request: $TQ_SERVICE_TIMEOUT seconds (a positive
// decimal number), 30 s when unset or invalid.
std::chrono::milliseconds ServiceTimeout();

}  // namespace tq::net
