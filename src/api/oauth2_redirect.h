// Where the authorize endpoint may send a browser. A redirect address is
// followed only when it is a path on this provider, or its host name is the
// one the request was addressed to (any port), or a host name the operator
// allows; otherwise any page could use the provider to send a signed-in
// user, code and all, to a site of its choosing. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/url.h"

namespace tq::api {

// Host names allowed besides the request's own: $TQ_OAUTH_REDIRECT_HOSTS,
// separated by commas, white space around them ignored, case ignored.
std::vector<std::string> OAuthRedirectHosts();

// The parsed address when the browser may be sent there, nullopt when not:
// empty, unparseable, holding white space, control characters or a
// backslash (browsers read "/\host" as another host), a scheme other than
// http and https, a scheme not followed by exactly "//" and a host, three
// or more leading slashes, a host not allowed, or any of these once "%2F"
// and "%5C" before the query are read as "/" and "\", or once the address
// is written again.
std::optional<util::Url> AllowedRedirect(const std::string& redirectUri, const std::string& requestHost,
                                         const std::vector<std::string>& allowedHosts);

// The address with its query value "auth_code" set to `code` (an earlier
// one replaced, the other values kept, keys in ascending order).
std::string WithAuthCode(util::Url target, const std::string& code);

}  // namespace tq::api
