// ServeMux: a route table from path patterns to handlers. "/x" matches that
// path only; "/x/" matches it and every path below; the longest matching
// pattern wins; "/x" is redirected (301) to "/x/" when only the subtree is
// registered; unclean paths ("//a", "/a/../b") are redirected to their clean
// form. Registration and dispatch may run concurrently on any threads.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "net/http_response.h"

namespace tq::net {

class ServeMux {
public:
    // Throws std::invalid_argument for an empty or relative pattern and
    // std::logic_error("http: multiple registrations for " + pattern) for a
    // pattern already present.
    void handle(const std::string& pattern, Handler handler);
    bool registered(const std::string& pattern) const;
    // Dispatches one request (404 when nothing matches).
    void serve(ResponseWriter& w, Request& r) const;
    // The handler for a path and the pattern that matched; empty when none.
    std::pair<Handler, std::string> match(const std::string& path) const;
    Handler handler() const;  // serve, bound to this mux (which must outlive it)

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, Handler> routes_;
};

// The process-wide route table every server uses unless given another.
ServeMux& defaultServeMux();

// Go's path.Clean for URL paths, keeping a trailing slash.
std::string cleanPath(const std::string& p);

}  // namespace tq::net
