/*
 * Lets Sec-Fetch-Site decide alone when present, so "same-site", as from a sibling subdomain,
 * counts as another site; Origin matters only without it.
 */
#include "net/cross_site.h"

namespace tq::net {

bool FromOtherSite(const Request& r) {
    const std::string site = r.header.get("Sec-Fetch-Site");
    if (!site.empty()) return site != "same-origin" && site != "none";
    const std::string origin = r.header.get("Origin");
    return !origin.empty() && origin != "http://" + r.host && origin != "https://" + r.host;
}

}  // namespace tq::net
