#include "conf/http_client.h"

#include "util/log.h"

namespace tq::conf {

namespace {

void noteProxy(const util::Url& proxy) {
    if (!proxy.String().empty()) util::DbgLog("proxy is set.");
}

}  // namespace

HttpClient GetHTTPClientPxyOpt(const util::Url& proxy) {
    noteProxy(proxy);
    return net::BoundedClient(proxy);
}

HttpClient ServiceClient(const util::Url& proxy, bool keepConnection) {
    HttpClient client = net::BoundedClient(proxy);
    client.Timeout = ServiceTimeout();
    client.KeepConnection = keepConnection;
    return client;
}

std::optional<std::string> ServiceReq(const HttpRequest& req, const util::Url& proxy, bool keepConnection,
                                      std::string* failure) {
    return ServiceAnswer(req, proxy, [&] { return ServiceClient(proxy, keepConnection).Do(req); }, failure);
}

std::optional<std::string> ServiceAnswer(const HttpRequest& req, const util::Url& proxy,
                                         const std::function<HttpResponse()>& exchange, std::string* failure) {
    constexpr size_t kShownBody = 200;
    noteProxy(proxy);
    HttpResponse res;
    try {
        res = exchange();
    } catch (const HttpError& e) {
        util::ErrLog(e.what());
        if (failure) *failure = "the service could not be reached: " + std::string(e.what());
        return std::nullopt;
    }
    if (res.StatusCode > 210) {
        util::ErrLog(res.Body);
        if (failure)
            *failure = req.Method + " " + RedactedURL(req.URL) + " was refused with status " +
                       std::to_string(res.StatusCode) + ": " + res.Body.substr(0, kShownBody);
        return std::nullopt;
    }
    return std::move(res.Body);
}

}  // namespace tq::conf
