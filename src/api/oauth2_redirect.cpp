#include "api/oauth2_redirect.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "net/url_values.h"
#include "util/trim.h"

namespace tq::api {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool unsafeText(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; });
}

std::string hostNameOf(const std::string& hostPort) {
    util::Url u;
    u.Host = hostPort;
    return lower(u.Hostname());
}

}  // namespace

std::vector<std::string> OAuthRedirectHosts() {
    std::vector<std::string> hosts;
    const char* v = std::getenv("TQ_OAUTH_REDIRECT_HOSTS");
    std::string rest = v ? v : "";
    for (size_t start = 0; start <= rest.size();) {
        size_t comma = std::min(rest.find(',', start), rest.size());
        if (auto h = lower(util::TrimSpace(rest.substr(start, comma - start))); !h.empty()) hosts.push_back(h);
        start = comma + 1;
    }
    return hosts;
}

std::optional<util::Url> AllowedRedirect(const std::string& redirectUri, const std::string& requestHost,
                                         const std::vector<std::string>& allowedHosts) {
    if (redirectUri.empty() || unsafeText(redirectUri)) return std::nullopt;
    util::Url u;
    try {
        u = util::Url::Parse(redirectUri);
    } catch (const util::UrlError&) {
        return std::nullopt;
    }
    if (!u.Opaque.empty()) return std::nullopt;
    if (u.Scheme.empty() && u.Host.empty()) return u;  // a path on this provider
    const std::string scheme = lower(u.Scheme);
    if (!scheme.empty() && scheme != "http" && scheme != "https") return std::nullopt;
    const std::string host = lower(u.Hostname());
    if (host.empty()) return std::nullopt;
    if (host == hostNameOf(requestHost)) return u;
    if (std::find(allowedHosts.begin(), allowedHosts.end(), host) != allowedHosts.end()) return u;
    return std::nullopt;
}

std::string WithAuthCode(util::Url target, const std::string& code) {
    net::Values q = net::parseQuery(target.RawQuery);
    q.set("auth_code", code);
    target.RawQuery = q.encode();
    target.ForceQuery = false;
    return target.String();
}

}  // namespace tq::api
