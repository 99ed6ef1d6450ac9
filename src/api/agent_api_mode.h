// APIMode: the HTTP front end of the API mode. It holds the loaded identity
// and the provider's address (read only) and the operations; its handlers
// run on the HTTP connection threads, any number at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/agent_api_ops.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/http_server.h"
#include "net/serve_mux.h"
#include "schema/token.h"
#include "util/cert.h"
#include "util/tasks.h"
#include "util/url.h"

namespace tq::api {

inline constexpr const char* WEBUI_ASSETS = "webui-assets";  // see FindAssetFolder

// "/" + the version cut before its last two dot-separated fields + "/":
// "/v1.1beta/" for v1.1beta.mirabel.1720; the whole text with fewer than
// three fields.
std::string ContextPrefix(const std::string& version);

class APIMode : public std::enable_shared_from_this<APIMode> {
public:
    struct Parts {
        std::shared_ptr<const util::Cert> Cert;
        std::string Port;
        std::string OAuth2URL;     // the provider's address
        std::string ClientID;      // the certificate subject's serial number
        std::string ClientSecret;  // the private key's passphrase
        util::Url Proxy;           // empty: none
        bool TLS = false;
        std::string App;  // the web UI's name below the prefix
        std::shared_ptr<AgentAPI> Ops;
        std::string Assets = std::string("./") + WEBUI_ASSETS;  // the folder of the page and its assets
    };
    explicit APIMode(Parts p) : p_(std::move(p)), prefix_(ContextPrefix(p_.Cert->Version)) {}

    // Registers the assets and the API handler below the prefix on
    // `routes`, binds BindAddress():Port (HTTPS with the agent certificate
    // when TLS is on) and serves in a task of `tasks` until the returned
    // server is stopped. Throws "missing OAuth2 Provider.", the TLS or the
    // listening failure; a serving failure later is logged and ends the
    // process with status 1.
    std::shared_ptr<net::HttpServer> Start(util::TaskGroup& tasks, const std::shared_ptr<net::ServeMux>& routes);

    // Every request below the prefix except the assets.
    void Serve(net::ResponseWriter& w, net::Request& r);

    struct SignIn {
        std::string Token;
        // Signed in by what a browser sends by itself (the cookie, or the
        // code in the address), not by the Authorization fields a caller
        // sets: such a request may have been started by another site.
        bool Ambient = true;
    };
    // The sign-in of an authenticated request, its cookie set again;
    // nullopt when the browser has been sent to the provider instead.
    std::optional<SignIn> Authenticate(net::ResponseWriter& w, net::Request& r);
    // 301 to the provider's "/oauth/authorize" for `origin`; throws when the
    // provider's address does not parse.
    void RedirectAuthForm(net::ResponseWriter& w, const std::string& origin) const;
    // The code exchanged at the provider's "/oauth/token", naming `origin`
    // as the address the code was sent to; throws "empty auth response."
    // when nothing usable came back.
    schema::Token FetchTokenByAuthCode(const std::string& code, const std::string& origin) const;
    // Throws "invalid bearer token format." or "invalid bearer token.".
    void EnforceToken(const std::string& token) const;

    const std::string& Prefix() const { return prefix_; }

private:
    void dispatch(net::ResponseWriter& w, net::Request& r, const SignIn& signIn);
    // False, with the refusal written, for a change of state that a browser
    // may have been made to send by another site.
    bool changeAllowed(net::ResponseWriter& w, const net::Request& r, const SignIn& signIn) const;

    const Parts p_;
    const std::string prefix_;
};

}  // namespace tq::api
