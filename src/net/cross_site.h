// Whether a browser sent a request on behalf of a page of another site.
// Pure function of the request; any thread.
#pragma once

#include "net/http_request.h"

namespace tq::net {

// The browser says so in Sec-Fetch-Site, or, without it, names an Origin
// that is not this host's (http or https, as behind a proxy). A request
// with neither came from no page (a script of its own, curl).
bool FromOtherSite(const Request& r);

}  // namespace tq::net
