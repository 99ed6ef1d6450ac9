// The API mode's route table: the web UI's assets for anyone, and below the
// prefix the authenticated API, dispatched by path segments.
#include <vector>

#include "api/agent_api_mode.h"
#include "api/oauth2_cookie.h"
#include "core/run/health_access.h"
#include "net/cross_site.h"
#include "net/file_server.h"
#include "util/cert_make.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::api {

namespace {

std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        out.push_back(path.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

// The routes of one operation, "<id>/<name>", in the order they are matched.
struct OperationRoute {
    const char* name;
    const char* method;  // "" for any
    // Null: the route does not take this method.
    void (AgentAPI::*handle)(net::ResponseWriter&, net::Request&, const std::string& id);
    // Changes what the process runs: a browser sends it by its own page's POST only.
    bool changes;
    const char* logged = nullptr;  // the line logged with the id once answered
};

const OperationRoute OPERATION_ROUTES[] = {
    {"config", "GET", &AgentAPI::GETConfig, false},
    {"config", "PUT", &AgentAPI::PUTConfig, true},
    {"config", "POST", &AgentAPI::POSTConfig, true},
    {"config", "", nullptr, true},
    {"hire", "", &AgentAPI::Hire, true, "An agent has been hired for the operation#"},
    {"fire", "", &AgentAPI::Fire, true, "An agent has been fired from the operation#"},
    {"resume", "", &AgentAPI::Resume, true},
    {"suspend", "", &AgentAPI::Suspend, true},
    {"delete", "", &AgentAPI::Delete, true},
    {"name", "", &AgentAPI::Rename, true},
    {"status", "", &AgentAPI::Status, false},
    {"health", "", &AgentAPI::Health, false},
    {"metrics", "", &AgentAPI::Metrics, false},
};

const OperationRoute* operationRoute(const std::string& name, const std::string& method) {
    for (const auto& route : OPERATION_ROUTES)
        if (name == route.name && (!*route.method || method == route.method)) return &route;
    return nullptr;
}

}  // namespace

std::string ContextPrefix(const std::string& version) {
    std::vector<size_t> dots;
    for (size_t i = 0; i < version.size(); ++i)
        if (version[i] == '.') dots.push_back(i);
    if (dots.size() < 2) return "/" + version + "/";
    return "/" + version.substr(0, dots[dots.size() - 2]) + "/";
}

void APIMode::Serve(net::ResponseWriter& w, net::Request& r) {
    try {
        auto signIn = Authenticate(w, r);
        if (!signIn) return;
        dispatch(w, r, *signIn);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "api.APIMode.Serve");
        if (!w.wroteHeader()) core::ErrResponse(w, 400, "unkwnown request.", "request error.");
    }
}

bool APIMode::changeAllowed(net::ResponseWriter& w, const net::Request& r, const SignIn& signIn) const {
    // A caller that sets the Authorization fields itself chose to send this.
    if (!signIn.Ambient) return true;
    // A link or an image of another site can only make a GET.
    if (r.method != "POST" && r.method != "PUT") {
        w.header().set("Allow", "POST");
        core::ErrResponse(w, 405, "method not allowed.", "changes are sent by POST");
        return false;
    }
    // A form or script of another site can POST: the browser says so, or,
    // without Sec-Fetch-Site, names the page's origin (https behind a proxy).
    if (net::FromOtherSite(r)) {
        core::ErrResponse(w, 403, "cross-site request refused.", "forbidden");
        return false;
    }
    return true;
}

void APIMode::dispatch(net::ResponseWriter& w, net::Request& r, const SignIn& signIn) {
    const auto segs = segments(r.path);
    const std::string third = segs.size() > 2 ? segs[2] : "";
    const OperationRoute* route = segs.size() > 3 ? operationRoute(segs[3], r.method) : nullptr;
    const bool changes = third == "initops" || third == "signout" || (route && route->changes);
    if (changes && !changeAllowed(w, r, signIn)) return;
    if (third == "initops") return p_.Ops->InitOps(w, r, util::NewUUID());
    if (third == "signout") {
        ClearTokenCookie(w, p_.TLS, prefix_);
        return WriteStatus(w, "signed out");
    }
    util::DbgLog("segs[2],app", third, p_.App);
    if (third == p_.App) {
        // The page drives every operation: no other site may frame it, and
        // it runs only its own scripts.
        w.header().set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
        w.header().set("X-Frame-Options", "DENY");
        return net::serveFile(w, r, p_.Assets + "/index.html");
    }
    if (segs.size() == 3 && third == "ops") return p_.Ops->List(w, r);
    if (segs.size() < 4) throw std::runtime_error("request path holds no operation: " + r.path);
    if (!route) return core::ErrResponse(w, 404, "no found.", "not found.");
    if (!route->handle) return core::ErrResponse(w, 401, "unsupported method", "unsupported");
    ((*p_.Ops).*(route->handle))(w, r, third);
    if (route->logged) util::InfoLog(route->logged, third);
}

}  // namespace tq::api
