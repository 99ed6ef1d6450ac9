/*
 * Builds the HTTP requests for the management service, sends them and turns their JSON answers
 * into log text. A call makes its request with serviceRequest and passes it to requestOrFail,
 * whose exception startCall logs and turns into the call's failure answer.
 */
#include "conf/service_request.h"

#include "util/gofmt.h"

namespace tq::conf {

namespace detail {

HttpRequest serviceRequest(const Config& c, const std::string& method, const std::string& path, Auth scheme,
                           const std::string& credential, std::string body) {
    HttpRequest req = NewRequest(method, c.ServiceURL.String() + path, std::move(body));
    req.Header.set("Authorization", (scheme == Auth::Basic ? "Basic " : "Bearer ") + credential);
    req.Header.set("Veltra-Zone-Id", c.Zone);
    return req;
}

std::string requestOrFail(const Config& c, const HttpRequest& req, const std::string& failure,
                          bool keepConnection) {
    std::string why;
    auto body = ServiceReq(req, c.Proxy, keepConnection, &why);
    // Only a missing body counts as failure; an empty one is returned for the caller to judge. The
    // reason is noted on the record before the throw, because the exception carries only the fixed
    // text.
    if (!body) {
        c.NoteServiceFailure(why, "-sst");
        fail(failure);
    }
    return std::move(*body);
}

// Recurses into containers: {"b":null,"a":["x",true]} gives map[a:[x true] b:<nil>].
std::string valueText(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "<nil>";
        case nlohmann::json::value_t::string: return v.get<std::string>();
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::object: {
            // Keys in byte order, as peers print maps.
            std::string out = "map[";
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                out += (first ? "" : " ") + k + ":" + valueText(e);
                first = false;
            }
            return out + "]";
        }
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + valueText(v[i]);
            return out + "]";
        }
        default: return util::FormatFloat(v.get<double>());  // decoded numbers are floating point
    }
}

}  // namespace detail

// UsageReporting can wait ServiceTimeout() + 3 s for its key before sending its own request, hence
// the doubling; a 10 s timeout gives 25 s.
std::chrono::milliseconds AnswerBound() { return 2 * ServiceTimeout() + std::chrono::seconds(5); }

}  // namespace tq::conf
