/*
 * Picks a handler for each request by its path. decide() makes the choice for both serve() and
 * bodyLimit(), so the body limit read from a header belongs to the route that would be served. It
 * checks for redirects first and then asks longestMatch(). Readers share mu_ and handle() takes it
 * exclusively; the Route pointers these helpers return are used only while it is held.
 */
#include "net/serve_mux.h"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "net/url_values.h"

namespace tq::net {

namespace {

// path.Clean for a rooted path: no empty, "." or ".." segments.
std::string cleanRooted(const std::string& p) {
    // "/a/./b/../c" leaves the segments a and c, giving "/a/c"; a ".." with nothing left to remove
    // is dropped.
    std::vector<std::string> segs;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string seg = p.substr(i, j - i);
        if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(std::move(seg));
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& s : segs) out += "/" + s;
    return out.empty() ? "/" : out;
}

std::string withQuery(const std::string& path, const Request& r) {
    std::string loc = escapeUrlPath(path);
    if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
    return loc;
}

void movedTo(ResponseWriter& w, const Request& r, const std::string& path) {
    w.header().set("Location", withQuery(path, r));
    if (r.method == "GET" || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    if (r.method == "GET") w.write("<a href=\"" + withQuery(path, r) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

std::string cleanPath(const std::string& p) {
    if (p.empty()) return "/";
    std::string rooted = p[0] == '/' ? p : "/" + p;
    std::string np = cleanRooted(rooted);
    // "a//b/" becomes "/a/b/". The root is excluded, or "/" would turn into "//".
    if (rooted.back() == '/' && np != "/") np += '/';
    return np;
}

void ServeMux::handle(const std::string& pattern, Handler handler, size_t bodyLimit) {
    if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("http: invalid pattern " + pattern);
    if (!handler) throw std::invalid_argument("http: nil handler");
    std::unique_lock lk(mu_);
    // emplace leaves an existing route untouched, so a duplicate throws without replacing it.
    if (!routes_.emplace(pattern, Route{std::move(handler), bodyLimit}).second)
        throw std::logic_error("http: multiple registrations for " + pattern);
}

bool ServeMux::registered(const std::string& pattern) const {
    std::shared_lock lk(mu_);
    return routes_.count(pattern) > 0;
}

const std::pair<const std::string, ServeMux::Route>* ServeMux::longestMatch(const std::string& path) const {
    // An exact pattern beats any subtree, so the scan below runs only without one.
    if (auto it = routes_.find(path); it != routes_.end()) return &*it;
    const std::pair<const std::string, Route>* best = nullptr;
    for (const auto& route : routes_) {
        const std::string& pat = route.first;
        // With "/" and "/a/" registered, "/a/b" gets "/a/" and "/b" gets "/". back() needs a
        // non-empty pattern, which handle() ensures.
        if (pat.back() == '/' && path.compare(0, pat.size(), pat) == 0 && (!best || pat.size() > best->first.size()))
            best = &route;
    }
    return best;
}

std::pair<Handler, std::string> ServeMux::match(const std::string& path) const {
    std::shared_lock lk(mu_);
    const auto* best = longestMatch(path);
    if (!best) return {};
    return {best->second.handler, best->first};
}

ServeMux::Decision ServeMux::decide(const Request& r) const {
    // A CONNECT path is matched as it came, with no cleaning redirect.
    if (r.method != "CONNECT") {
        std::string clean = cleanPath(r.path);
        if (clean != r.path) return {nullptr, clean};
    }
    // Comes before the match, or a registered "/" would take "/x" and the redirect to "/x/" would
    // not happen.
    if (!routes_.count(r.path) && routes_.count(r.path + "/")) return {nullptr, r.path + "/"};
    const auto* best = longestMatch(r.path);
    return {best ? &best->second : nullptr, {}};
}

void ServeMux::serve(ResponseWriter& w, Request& r) const {
    Handler handler;
    std::string redirectTo;
    {
        std::shared_lock lk(mu_);
        Decision d = decide(r);
        // The handler is copied so that it can run after the lock is released; a long request then
        // doesn't hold up handle(), and a handler may itself register routes.
        if (d.route) handler = d.route->handler;
        redirectTo = std::move(d.redirectTo);
    }
    if (!redirectTo.empty()) return movedTo(w, r, redirectTo);
    if (!handler) return notFound(w, r);
    handler(w, r);
}

size_t ServeMux::bodyLimit(const Request& r) const {
    std::shared_lock lk(mu_);
    const Decision d = decide(r);
    return d.route ? d.route->bodyLimit : 0;
}

Handler ServeMux::handler() const {
    return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

ServeMux& defaultServeMux() {
    static ServeMux* mux = new ServeMux;  // never destroyed: handlers may run until the process ends
    return *mux;
}

}  // namespace tq::net
