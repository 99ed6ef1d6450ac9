/*
 * Serves the admin page, its assets, its sign-in and its JSON listings below one URL prefix. Route
 * installs a single handler that turns exceptions into answers, and serve decides by path, method
 * and credential which method replies. Sign-in trades the admin token for a session value in a
 * cookie; later requests show that cookie or send the token as a bearer header, and caller judges
 * either. The listings come from the same view functions as the command line's. The store and the
 * sessions are shared by all requests.
 */
#include "admin_page.h"

#include <nlohmann/json.hpp>

#include "admin_assets.h"
#include "admin_output.h"
#include "admin_views.h"
#include "net/content_type.h"
#include "net/cross_site.h"
#include "schema/json_fold.h"
#include "secrets.h"
#include "service_log.h"

namespace tq::service {
namespace {

constexpr const char* kCookie = "tq-admin";
constexpr const char* kPrefix = "/admin/";
constexpr const char* kAssets = "/admin/assets/";
constexpr const char* kApi = "/admin/api/";

// The page runs its own scripts and styles only, in no frame, and its
// forms post to itself.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; form-action 'self'; base-uri 'none'";

// Headers have to be set before writeHeader sends the status. The no-store keeps listings and
// errors out of caches.
void answerJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(status);
    w.write(body.dump());
}

void fail(net::ResponseWriter& w, const net::Request& r, int status, const std::string& reason) {
    Log(r.method, r.path, "refused:", reason);
    answerJSON(w, status, {{"error", reason}});
}

// An unknown name gives an empty view, which asset treats as not found. The view points into the
// built-in data, so nothing is copied.
std::string_view assetBody(std::string_view name) {
    for (const auto& a : AdminAssets())
        if (a.name == name) return a.body;
    return {};
}

void htmlHeaders(net::ResponseWriter& w) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Content-Security-Policy", kPagePolicy);
    w.header().set("Cache-Control", "no-store");
    w.header().set("Referrer-Policy", "no-referrer");
}

std::string bearer(const net::Request& r) {
    const std::string v = r.header.get("Authorization");
    // The scheme matches in any letter case and takes 7 characters with its space: "bearer abc"
    // gives "abc". Another scheme, or nothing after the space, gives empty text, which
    // isAdminToken counts as a wrong try.
    return v.size() > 7 && schema::EqualFold(v.substr(0, 7), "Bearer ") ? v.substr(7) : "";
}

// Used for sign-in and sign-out alike, so both cookies carry the same name and path and the later
// one replaces the earlier in the browser.
void setSessionCookie(net::ResponseWriter& w, const net::Request& r, const std::string& value, int maxAge) {
    net::Cookie c{kCookie, value, kPrefix};
    c.maxAge = maxAge;
    c.httpOnly = true;
    // A browser does not send a Secure cookie over plain HTTP, so the attribute follows the
    // connection the request came on.
    c.secure = r.tls;
    w.header().add("Set-Cookie", net::cookieText(c) + "; SameSite=Strict");
}

}  // namespace

AdminPage::AdminPage(Store& store, std::string tokenSha256, int64_t gatewayExpirySeconds)
    : store_(store), tokenSha256_(std::move(tokenSha256)), gatewayExpirySeconds_(gatewayExpirySeconds) {}

void AdminPage::Route(net::ServeMux& mux) {
    // The handler keeps this, so the AdminPage must outlive the mux's use of it.
    mux.handle(kPrefix, [this](net::ResponseWriter& w, net::Request& r) {
        try {
            serve(w, r);
        } catch (const sql::Error& e) {
            // The store's error text goes to the log and the client gets a fixed sentence. Once a
            // header is out the status can't change, so then nothing more is sent.
            Log("store failed:", e.what());
            if (!w.wroteHeader()) answerJSON(w, 503, {{"error", "the store is unavailable"}});
        } catch (const std::exception& e) {
            if (!w.wroteHeader()) fail(w, r, 500, e.what());
        }
        // Logged after the handler so that the final status is known. Asset requests are left out
        // here, though fail still logs a refused one.
        if (r.path.rfind(kAssets, 0) != 0) Log(r.method, r.path, "from", r.remoteAddr, "->", w.status());
    });
}

void AdminPage::serve(net::ResponseWriter& w, net::Request& r) {
    if (tokenSha256_.empty()) return fail(w, r, 404, "the admin page is off (settings admin.token_sha256)");
    const std::string& path = r.path;
    // Assets are answered before any credential is looked at, so they must hold nothing private.
    if (path.rfind(kAssets, 0) == 0) return asset(w, r);
    const bool post = r.method == "POST";
    if (path == "/admin/signin" || path == "/admin/signout" || path == "/admin/api/tokens/revoke") {
        if (!post) {
            w.header().set("Allow", "POST");
            return fail(w, r, 405, "use POST");
        }
        // A form or script of another site may post here, with the
        // browser's cookie: nothing changes for it.
        if (net::FromOtherSite(r)) return fail(w, r, 403, "cross-site request refused");
        // Sign-in and sign-out return here, before the credential check, as their callers may have
        // no session. Revoking a token falls through to that check.
        if (path == "/admin/signin") return signIn(w, r);
        if (path == "/admin/signout") return signOut(w, r);
    } else if (r.method != "GET" && r.method != "HEAD") {
        w.header().set("Allow", "GET");
        return fail(w, r, 405, "use GET");
    }
    const Caller who = caller(r);
    if (who == Caller::Throttled) return fail(w, r, 429, "too many wrong credentials; try again in a minute");
    const bool api = path.rfind(kApi, 0) == 0;
    if (who != Caller::Admin) {
        if (api) {
            w.header().set("WWW-Authenticate", "Bearer");
            return fail(w, r, 401, "the admin credential is required");
        }
        // A browser gets the sign-in form with the 401, where an API client gets JSON and a
        // WWW-Authenticate header.
        return signInForm(w, 401, "");
    }
    // A revoke that gets this far is a POST from a proven admin. 11 is the length of
    // "/admin/api/", so "/admin/api/usage" passes on "usage".
    if (api) return path == "/admin/api/tokens/revoke" ? revoke(w, r) : this->api(w, r, path.substr(11));
    if (path != kPrefix) return fail(w, r, 404, "no such page");
    htmlHeaders(w);
    w.write(assetBody("index.html"));
}

void AdminPage::asset(net::ResponseWriter& w, const net::Request& r) {
    const std::string name = r.path.substr(std::string(kAssets).size());
    // The name is compared with the built-in list and opens no file. HTML is withheld because
    // index.html is for signed-in callers and signin.html needs its marker replaced and its own
    // headers.
    const std::string_view body = name.ends_with(".html") ? std::string_view() : assetBody(name);
    if (body.empty()) return fail(w, r, 404, "no such asset");
    w.header().set("Content-Type", net::contentTypeByExtension(name).empty() ? "application/octet-stream"
                                                                             : net::contentTypeByExtension(name));
    w.header().set("X-Content-Type-Options", "nosniff");
    // no-cache lets a browser store the asset but makes it ask again before each reuse.
    w.header().set("Cache-Control", "no-cache");
    w.write(body);
}

void AdminPage::signInForm(net::ResponseWriter& w, int status, const std::string& note) {
    std::string page(assetBody("signin.html"));
    const std::string marker = "<!--note-->";
    if (auto at = page.find(marker); at != std::string::npos)
        page.replace(at, marker.size(), note.empty() ? "" : "<p class=\"note\" id=\"note\">" + note + "</p>");
    htmlHeaders(w);
    w.writeHeader(status);
    w.write(page);
}

void AdminPage::signIn(net::ResponseWriter& w, net::Request& r) {
    // Asked before the token is compared, so even the right token is refused while too many wrong
    // tries are recent.
    if (!sessions_.MayTry()) return signInForm(w, 429, "Too many wrong tries: wait a minute.");
    if (!isAdminToken(r.postForm().get("token"))) {
        Log(r.method, r.path, "refused: not the admin token");
        return signInForm(w, 401, "That is not the admin token.");
    }
    setSessionCookie(w, r, sessions_.Open(), static_cast<int>(AdminSessions::kLifetimeSeconds));
    w.header().set("Location", kPrefix);
    // 303 makes the browser follow with a GET, so reloading the page does not post the token
    // again.
    w.writeHeader(303);
}

void AdminPage::signOut(net::ResponseWriter& w, net::Request& r) {
    // Needs no valid session: closing an unknown value changes nothing, and the cookie is replaced
    // either way.
    if (auto c = r.cookie(kCookie)) sessions_.Close(c->value);
    setSessionCookie(w, r, "", -1);
    w.header().set("Location", kPrefix);
    w.writeHeader(303);
}

void AdminPage::api(net::ResponseWriter& w, net::Request& r, const std::string& what) {
    // The view is complete before answerJSON sends a header, so a store failure can still become a
    // 503 in Route.
    if (what == "agents") return answerJSON(w, 200, admin::AgentsView(store_).json);
    if (what == "tokens") return answerJSON(w, 200, admin::TokensView(store_).json);
    if (what == "clients") return answerJSON(w, 200, admin::ClientsView(store_).json);
    if (what == "gateways") return answerJSON(w, 200, admin::GatewaysView(store_, gatewayExpirySeconds_).json);
    if (what != "usage") return fail(w, r, 404, "no such listing");
    const auto q = r.query();
    const std::string by = q.has("by") ? q.get("by") : "gateway";
    if (by != "gateway" && by != "day") return fail(w, r, 400, "by must be gateway or day");
    UsageQuery uq{std::nullopt, std::nullopt, by == "day"};
    try {
        // An empty since or until counts as not given, while an empty by is refused above.
        if (!q.get("since").empty()) uq.Since = admin::ParseTime(q.get("since"));
        if (!q.get("until").empty()) uq.Until = admin::ParseTime(q.get("until"));
    } catch (const std::invalid_argument&) {
        return fail(w, r, 400, "since and until must be RFC 3339 times such as 2026-01-02T15:04:05Z");
    }
    answerJSON(w, 200, admin::UsageView(store_, uq).json);
}

void AdminPage::revoke(net::ResponseWriter& w, net::Request& r) {
    const std::string id = r.postForm().get("id");
    if (id.empty()) return fail(w, r, 400, "id is required");
    if (!store_.RevokeToken(id)) return fail(w, r, 404, "no token with id " + id);
    Log("token", id, "revoked on the admin page");
    answerJSON(w, 200, {{"revoked", id}});
}

AdminPage::Caller AdminPage::caller(const net::Request& r) {
    // An Authorization header decides alone: if it is wrong, a valid session cookie beside it does
    // not help. Requests with just a cookie are not held back by the limit on wrong tries.
    if (r.header.has("Authorization")) {
        if (!sessions_.MayTry()) return Caller::Throttled;
        return isAdminToken(bearer(r)) ? Caller::Admin : Caller::Stranger;
    }
    const auto c = r.cookie(kCookie);
    return c && sessions_.Valid(c->value) ? Caller::Admin : Caller::Stranger;
}

bool AdminPage::isAdminToken(const std::string& token) {
    // The given token is hashed and compared with the configured hash, so the plain token need not
    // be in the settings.
    const bool ok = !token.empty() && SameSecret(Sha256Hex(token), tokenSha256_);
    if (!ok) sessions_.Wrong();
    return ok;
}

}  // namespace tq::service
