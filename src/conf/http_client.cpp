/*
 * Runs service calls through a client with the shared time limit and reduces each to a body or
 * nothing. The caller may pass failure to learn the reason as text.
 */
#include "conf/http_client.h"

#include "util/log.h"

namespace tq::conf {

HttpClient GetHTTPClientPxyOpt(const util::Url& proxy) {
    if (!proxy.String().empty()) util::DbgLog("proxy is set.");
    return net::BoundedClient(proxy);
}

std::optional<std::string> ServiceReq(const HttpRequest& req, const util::Url& proxy, bool keepConnection,
                                      std::string* failure) {
    constexpr size_t kShownBody = 200;
    HttpClient client = GetHTTPClientPxyOpt(proxy);
    client.Timeout = ServiceTimeout();
    client.KeepConnection = keepConnection;
    HttpResponse res;
    try {
        res = client.Do(req);
    } catch (const HttpError& e) {
        util::ErrLog(e.what());
        if (failure) *failure = "the service could not be reached: " + std::string(e.what());
        return std::nullopt;
    }
    // 210 still passes and 211 does not. The log gets the whole body, the failure text only its
    // first 200 bytes.
    if (res.StatusCode > 210) {
        util::ErrLog(res.Body);
        if (failure)
            *failure = req.Method + " " + RedactedURL(req.URL) + " was refused with status " +
                       std::to_string(res.StatusCode) + ": " + res.Body.substr(0, kShownBody);
        return std::nullopt;
    }
    // Body is a member, so without the move it would be copied into the optional.
    return std::move(res.Body);
}

}  // namespace tq::conf
