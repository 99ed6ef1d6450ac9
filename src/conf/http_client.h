// The HTTP client of the service calls: util's client with the service's
// bounds. Any thread.
#pragma once

#include <optional>
#include <string>

#include "net/http_client.h"

namespace tq::conf {

using net::HttpClient;
using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;
using net::NewRequest;
using net::RedactedURL;
using net::ServiceTimeout;

// net::BoundedClient(proxy), noting in the debug log when a proxy is used.
HttpClient GetHTTPClientPxyOpt(const util::Url& proxy);

// Sends through GetHTTPClientPxyOpt(proxy) within ServiceTimeout(). The body
// of an answer with status 210 or lower; nothing for a transport or read
// failure or a higher status (each logged with ErrLog). `keepConnection`
// (HttpClient::KeepConnection) only for questions that change nothing at
// the service, which may then see one twice. When nothing is answered and
// `failure` is given, it is set to why.
std::optional<std::string> ServiceReq(const HttpRequest& req, const util::Url& proxy, bool keepConnection = false,
                                      std::string* failure = nullptr);

}  // namespace tq::conf
