// The API mode's route table: the web UI's assets for anyone, and below the
// prefix the authenticated API, dispatched by path segments.
#include <vector>

#include "api/agent_api_mode.h"
#include "api/oauth2_cookie.h"
#include "core/health_access.h"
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

// The routes that change what the process runs (or who is signed in).
bool changesState(const std::vector<std::string>& segs, const std::string& method) {
    const std::string third = segs.size() > 2 ? segs[2] : "";
    if (third == "initops" || third == "signout") return true;
    if (segs.size() < 4) return false;
    const std::string& name = segs[3];
    if (name == "config") return method != "GET";
    return name == "hire" || name == "fire" || name == "resume" || name == "suspend" || name == "delete" ||
           name == "name";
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
    if (changesState(segs, r.method) && !changeAllowed(w, r, signIn)) return;
    const std::string third = segs.size() > 2 ? segs[2] : "";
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
    operation(w, r, third, segs[3]);
}

void APIMode::operation(net::ResponseWriter& w, net::Request& r, const std::string& id, const std::string& name) {
    AgentAPI& ops = *p_.Ops;
    if (name == "config") {
        if (r.method == "GET") return ops.GETConfig(w, r, id);
        if (r.method == "PUT") return ops.PUTConfig(w, r, id);
        if (r.method == "POST") return ops.POSTConfig(w, r, id);
        return core::ErrResponse(w, 401, "unsupported method", "unsupported");
    }
    if (name == "hire") {
        ops.Hire(w, r, id);
        return util::InfoLog("An agent has been hired for the operation#", id);
    }
    if (name == "fire") {
        ops.Fire(w, r, id);
        return util::InfoLog("An agent has been fired from the operation#", id);
    }
    if (name == "resume") return ops.Resume(w, r, id);
    if (name == "suspend") return ops.Suspend(w, r, id);
    if (name == "status") return ops.Status(w, r, id);
    if (name == "delete") return ops.Delete(w, r, id);
    if (name == "name") return ops.Rename(w, r, id);
    if (name == "health") return ops.Health(w, r, id);
    if (name == "metrics") return ops.Metrics(w, r, id);
    core::ErrResponse(w, 404, "no found.", "not found.");
}

}  // namespace tq::api
