/*
 * Serves files below a root directory, resolving each request to a real path before anything is
 * opened. The path is rooted, cleaned and resolved, then checked against the resolved root;
 * directories lead to a redirect or their index.html, and failures along the way answer as not
 * found. The prefix wrapper passes a shortened copy of the request to the next handler.
 */
#include "net/file_server.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "net/content_type.h"
#include "net/serve_mux.h"

namespace tq::net {

namespace {

// Empty on any failure, a missing file included, since realpath needs the whole path to exist.
std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Both paths must be resolved already. The separator check keeps "/srv/www2/a" out of root
// "/srv/www"; a root of "/" already ends in one.
bool inside(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            (root.back() == '/' || path[root.size()] == '/'));
}

bool readWhole(const std::string& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    // An empty file is a success: copying nothing sets the fail bit on `ss`, not on `in`.
    return !in.bad();
}

}  // namespace

void serveFile(ResponseWriter& w, const Request& r, const std::string& file) {
    struct stat st {};
    std::string body;
    // The body is read in full before any header is set, so a failed read can still become a plain
    // not-found answer.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !readWhole(file, body)) return notFound(w, r);
    std::string type = contentTypeByExtension(file);
    if (!type.empty() && !w.header().has("Content-Type")) w.header().set("Content-Type", type);
    w.header().set("Last-Modified", httpDate(std::chrono::system_clock::from_time_t(st.st_mtime)));
    w.writeHeader(200);
    w.write(body);
}

Handler fileServer(const std::string& root) {
    return [root](ResponseWriter& w, Request& r) {
        // Resolved on each request, so a root that is a symbolic link may be pointed elsewhere
        // while the server runs.
        const std::string realRoot = realPath(root);
        if (realRoot.empty()) return notFound(w, r);
        // A stripped prefix may leave "" or "app.js": both are rooted here.
        const std::string upath = r.path.empty() || r.path[0] != '/' ? "/" + r.path : r.path;
        std::string target = realPath(realRoot + cleanPath(upath));
        // Symbolic links may point anywhere; only what resolves below the root is served.
        if (target.empty() || !inside(target, realRoot)) return notFound(w, r);
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) return notFound(w, r);
        if (!S_ISDIR(st.st_mode)) return serveFile(w, r, target);
        // Without the final slash a browser would resolve the page's relative links one level too
        // high. "/docs/img" redirects to "img/", which the client resolves to "/docs/img/".
        if (upath.back() != '/') {
            // Relative to the URL the client used, which may carry a prefix we never saw.
            std::string location = upath.substr(upath.rfind('/') + 1) + "/";
            if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
            w.header().set("Location", location);
            return w.writeHeader(301);
        }
        std::string index = realPath(target + "/index.html");
        // Checked again, because index.html may itself be a link leading out of the root.
        if (index.empty() || !inside(index, realRoot)) return notFound(w, r);
        serveFile(w, r, index);
    };
}

Handler stripPrefix(const std::string& prefix, Handler next) {
    return [prefix, next = std::move(next)](ResponseWriter& w, Request& r) {
        if (r.path.compare(0, prefix.size(), prefix) != 0) return notFound(w, r);
        // A copy, so the caller's request keeps its full path.
        Request inner = r;
        inner.path = r.path.substr(prefix.size());
        // The raw form can spell the prefix differently, with escapes for instance; the stripped
        // decoded path then takes its place.
        inner.rawPath = r.rawPath.compare(0, prefix.size(), prefix) == 0 ? r.rawPath.substr(prefix.size()) : inner.path;
        next(w, inner);
    };
}

}  // namespace tq::net
