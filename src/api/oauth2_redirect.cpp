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

// The address before its query and fragment, with "%2F" and "%5C" read as
// the slash and backslash they stand for: a hop that decodes them must not
// find another host there either.
std::string slashesDecoded(const std::string& uri) {
    const std::string head = uri.substr(0, uri.find_first_of("?#"));
    std::string out;
    for (size_t i = 0; i < head.size(); ++i) {
        const std::string code = lower(head.substr(i + 1, 2));
        if (head[i] == '%' && (code == "2f" || code == "5c")) {
            out += code == "2f" ? '/' : '\\';
            i += 2;
        } else {
            out += head[i];
        }
    }
    return out;
}

enum class Shape { Path, Host, Refused };

// How a browser reads the text against this provider's own address: a
// path here (one leading slash, or a relative path), an address naming a
// host ("//host..." or "http(s)://host..."), or refused. Browsers skip any
// run of slashes or backslashes after "http:" or at the start, drop tabs
// and newlines, and read "http:host" like "http://host" when the scheme
// differs from the page's, so only the plain forms pass.
Shape shapeOf(const std::string& uri) {
    if (unsafeText(uri)) return Shape::Refused;
    std::string rest = uri;
    const size_t colon = uri.find(':');
    if (colon != std::string::npos && uri.substr(0, colon).find_first_of("/?#") == std::string::npos) {
        const std::string scheme = lower(uri.substr(0, colon));
        if (scheme != "http" && scheme != "https") return Shape::Refused;
        rest = uri.substr(colon + 1);
        if (rest.rfind("//", 0) != 0) return Shape::Refused;
    }
    if (rest.rfind("//", 0) != 0) return Shape::Path;
    return rest.size() > 2 && std::string("/?#").find(rest[2]) == std::string::npos ? Shape::Host : Shape::Refused;
}

// Whether a browser sent to `text` stays on this provider or reaches a
// host that may receive it.
bool judged(const std::string& text, const std::string& requestHost, const std::vector<std::string>& allowedHosts) {
    const Shape shape = shapeOf(text);
    if (shape == Shape::Refused) return false;
    util::Url u;
    try {
        u = util::Url::Parse(text);
    } catch (const util::UrlError&) {
        return false;
    }
    if (!u.Opaque.empty()) return false;
    if (shape == Shape::Path) return u.Scheme.empty() && u.Host.empty();
    const std::string host = lower(u.Hostname());
    if (host.empty()) return false;
    return host == hostNameOf(requestHost) ||
           std::find(allowedHosts.begin(), allowedHosts.end(), host) != allowedHosts.end();
}

bool followable(const std::string& uri, const std::string& requestHost, const std::vector<std::string>& allowedHosts) {
    return judged(uri, requestHost, allowedHosts) && judged(slashesDecoded(uri), requestHost, allowedHosts);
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
    if (redirectUri.empty() || !followable(redirectUri, requestHost, allowedHosts)) return std::nullopt;
    util::Url u = util::Url::Parse(redirectUri);
    // The code goes out in the address as written again: judge that too.
    if (!followable(u.String(), requestHost, allowedHosts)) return std::nullopt;
    return u;
}

std::string WithAuthCode(util::Url target, const std::string& code) {
    net::Values q = net::parseQuery(target.RawQuery);
    q.set("auth_code", code);
    target.RawQuery = q.encode();
    target.ForceQuery = false;
    return target.String();
}

}  // namespace tq::api
