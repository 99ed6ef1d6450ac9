#include "net/http_client.h"

#include <cstdlib>

#include "net/http_exchanges.h"

namespace tq::net {

namespace {

constexpr auto kDefaultServiceTimeout = std::chrono::seconds(30);

}  // namespace

std::string RedactedURL(const std::string& url) {
    try {
        util::Url u = util::Url::Parse(url);
        std::string text = u.String();
        if (!u.User || !u.User->PasswordSet) return text;
        const std::string userinfo = u.User->String() + "@";
        if (auto at = text.find(userinfo); at != std::string::npos)
            text.replace(at, userinfo.size(), util::Userinfo{u.User->Username, "", false}.String() + ":***@");
        return text;
    } catch (const util::UrlError&) {
        return url;
    }
}

HttpRequest NewRequest(const std::string& method, const std::string& url, std::string body) {
    HttpRequest r;
    r.Method = method.empty() ? "GET" : method;
    // Sent in its normalised form, as peers' clients do.
    r.URL = util::Url::Parse(url).String();
    r.Body = std::move(body);
    return r;
}

HttpResponse HttpClient::Do(const HttpRequest& req) const {
    HttpExchanges exchanges;
    return exchanges.Answer(exchanges.Send(*this, req));
}

HttpResponse HttpClient::Do(const HttpRequest& req, const std::function<bool(std::string_view)>& sink) const {
    HttpExchanges exchanges;
    return exchanges.Answer(exchanges.Send(*this, req, sink));
}

std::chrono::milliseconds ServiceTimeout() {
    const char* v = std::getenv("TQ_SERVICE_TIMEOUT");
    if (!v || !*v) return kDefaultServiceTimeout;
    char* end = nullptr;
    double secs = std::strtod(v, &end);
    if (end == v || *end != '\0' || !(secs > 0) || secs > 86400) return kDefaultServiceTimeout;
    return std::chrono::milliseconds(static_cast<long long>(secs * 1000));
}

HttpClient BoundedClient(const util::Url& proxy) {
    HttpClient c;
    c.Proxy = proxy;
    c.ConnectTimeout = ServiceTimeout();
    c.StallTimeout = ServiceTimeout();
    return c;
}

}  // namespace tq::net
