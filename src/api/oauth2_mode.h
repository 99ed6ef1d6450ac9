// OAuth2Mode: the provider's HTTP front end. It holds the loaded identity
// (read only), the operations with their codes, and the login throttle; the
// endpoints run on the HTTP connection threads, any number at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/oauth2_ops.h"
#include "api/oauth2_throttle.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/http_server.h"
#include "net/serve_mux.h"
#include "util/cert.h"
#include "util/tasks.h"

namespace tq::api {

inline constexpr const char* OAUTH2_ASSETS = "oa2-assets";  // see FindAssetFolder

// Tokens presented to the provider are accepted this long after their making.
inline constexpr int64_t TOKEN_LIFETIME_MINUTES = 60;

class OAuth2Mode : public std::enable_shared_from_this<OAuth2Mode> {
public:
    struct Parts {
        std::shared_ptr<const util::Cert> Cert;
        std::string Port;
        std::string TLSCertFile, TLSKeyFile;  // both given: HTTPS
        std::vector<std::string> RedirectHosts;  // see AllowedRedirect
        NowFn Now = Clock::now;
        ThrottlePolicy Throttle;
        std::string Assets = std::string("./") + OAUTH2_ASSETS;  // the login page's folder
    };
    explicit OAuth2Mode(Parts p)
        : cert_(std::move(p.Cert)), port_(std::move(p.Port)), tlsCertFile_(std::move(p.TLSCertFile)),
          tlsKeyFile_(std::move(p.TLSKeyFile)), tls_(!tlsCertFile_.empty() && !tlsKeyFile_.empty()),
          redirectHosts_(std::move(p.RedirectHosts)), assets_(std::move(p.Assets)), ops_(p.Now),
          throttle_(p.Now, p.Throttle) {}

    // Registers the routes on `routes`, binds BindAddress():Port (HTTPS with
    // the TLS files when both are given) and serves in a task of `tasks`
    // until the returned server is stopped; then logs that the provider is
    // available. Throws when a route is taken or listening fails; a serving
    // failure later is logged and ends the process with status 1.
    std::shared_ptr<net::HttpServer> Start(util::TaskGroup& tasks, net::ServeMux& routes);

    // Registers "/oauth/token", "/oauth/authorize", "/oauth/", "/check_token/"
    // and "/assets/" on `routes`; throws when one is taken.
    void RegisterRoutes(net::ServeMux& routes);

    // Signature "." token message of the provider's own identity, made
    // afresh; empty when the identity cannot be made into a token.
    std::string getBearToken() const;

    void TokenEndpoint(net::ResponseWriter& w, net::Request& r);
    void AuthorizeEndpoint(net::ResponseWriter& w, net::Request& r);
    void CheckTokenEndpoint(net::ResponseWriter& w, net::Request& r);

    const std::string& Port() const { return port_; }
    bool TLS() const { return tls_; }
    OAuth2& Ops() { return ops_; }
    LoginThrottle& Throttle() { return throttle_; }

private:
    // What an accepted secret proves: a sign-in (the login page, the
    // client-credentials grant) ends the caller's failures; a check made
    // for someone else (a code exchange, a token check) does not. A check
    // that comes with a live code of the client follows a sign-in, so the
    // overall bound does not hold it up.
    enum class Proof { SignIn, Check, CheckWithCode };
    // The client credentials check, slowed down after repeated failures of
    // the request's peer with that id.
    bool credentialsAccepted(const net::Request& r, const std::string& clientId, const std::string& secret,
                             Proof proof);
    // A login from the login page; the browser goes on or back to the page.
    void login(net::ResponseWriter& w, net::Request& r, const net::Values& form);
    // Refuses with 400 and returns nullopt unless the browser may go there.
    std::optional<util::Url> redirectTarget(net::ResponseWriter& w, const net::Request& r, const std::string& uri);
    bool bearerShortcut(const net::Request& r, const std::string& clientId) const;

    const std::shared_ptr<const util::Cert> cert_;
    const std::string port_;
    const std::string tlsCertFile_, tlsKeyFile_;
    const bool tls_;
    const std::vector<std::string> redirectHosts_;
    const std::string assets_;
    OAuth2 ops_;
    LoginThrottle throttle_;
};

// Splits at every "." as the token layouts are written.
std::vector<std::string> SplitDots(const std::string& token);

}  // namespace tq::api
