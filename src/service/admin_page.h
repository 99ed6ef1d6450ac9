// The admin page at /admin/: agents, tokens (with revocation), OAuth
// clients, gateway instances with liveness and usage over time, for a
// browser behind a sign-in, and the same listings as JSON under
// /admin/api/ for scripts (the admin command line's JSON). Opened only by
// the admin credential of the settings, as `Authorization: Bearer` or as
// the session cookie of a sign-in. Handlers run on the HTTP server's
// connection threads and share the store and the sessions (both
// thread-safe).
#pragma once

#include <cstdint>
#include <string>

#include "admin_sessions.h"
#include "net/serve_mux.h"
#include "store.h"

namespace tq::service {

class AdminPage {
public:
    // `tokenSha256` empty: the page is off and answers 404.
    AdminPage(Store& store, std::string tokenSha256, int64_t gatewayExpirySeconds);

    void Route(net::ServeMux& mux);

private:
    enum class Caller { Stranger, Admin, Throttled };

    void serve(net::ResponseWriter& w, net::Request& r);
    void asset(net::ResponseWriter& w, const net::Request& r);
    void signIn(net::ResponseWriter& w, net::Request& r);
    void signOut(net::ResponseWriter& w, net::Request& r);
    void api(net::ResponseWriter& w, net::Request& r, const std::string& what);
    void revoke(net::ResponseWriter& w, net::Request& r);
    void signInForm(net::ResponseWriter& w, int status, const std::string& note);

    Caller caller(const net::Request& r);
    bool isAdminToken(const std::string& token);  // counts a wrong one

    Store& store_;
    std::string tokenSha256_;
    int64_t gatewayExpirySeconds_;
    AdminSessions sessions_;
};

}  // namespace tq::service
