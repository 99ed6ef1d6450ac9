// ServeMux: a route table from path patterns to handlers. "/x" matches that
// path only; "/x/" matches it and every path below; the longest matching
// pattern wins; "/x" is redirected (301) to "/x/" when only the subtree is
// registered; unclean paths ("//a", "/a/../b") are redirected to their clean
// form. Each route says how much request body it takes; a server built on
// the table reads no more than that (see HttpServer). Registration and
// dispatch may run concurrently on any threads.
#pragma once

#include <cstddef>
#include <map>
#include <shared_mutex>
#include <string>

#include "net/http_response.h"

namespace tq::net {

// The request body a route takes unless it says otherwise: enough for forms
// and small JSON documents.
inline constexpr size_t kDefaultBodyLimit = 64 << 10;

class ServeMux {
public:
    // `bodyLimit`: the largest request body the route takes; 0 takes none.
    // Throws std::invalid_argument for an empty or relative pattern and
    // std::logic_error("http: multiple registrations for " + pattern) for a
    // pattern already present.
    void handle(const std::string& pattern, Handler handler, size_t bodyLimit = kDefaultBodyLimit);
    bool registered(const std::string& pattern) const;
    // Dispatches one request (404 when nothing matches).
    void serve(ResponseWriter& w, Request& r) const;
    // The body limit of the route serve() would give the request to, known
    // from its header alone; 0 when serve() answers by itself (a redirect,
    // 404).
    size_t bodyLimit(const Request& r) const;
    // The handler for a path and the pattern that matched; empty when none.
    std::pair<Handler, std::string> match(const std::string& path) const;
    Handler handler() const;  // serve, bound to this mux (which must outlive it)

private:
    struct Route {
        Handler handler;
        size_t bodyLimit;
    };
    // Where serve() sends the request: a route, or a redirect target.
    struct Decision {
        const Route* route = nullptr;
        std::string redirectTo;
    };
    Decision decide(const Request& r) const;  // under mu_, shared
    const std::pair<const std::string, Route>* longestMatch(const std::string& path) const;  // under mu_

    mutable std::shared_mutex mu_;
    std::map<std::string, Route> routes_;
};

// The process-wide route table every server uses unless given another.
ServeMux& defaultServeMux();

// Go's path.Clean for URL paths, keeping a trailing slash.
std::string cleanPath(const std::string& p);

}  // namespace tq::net
