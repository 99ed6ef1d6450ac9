// "/oauth/token": the client-credentials and authorisation-code grants.
#include "api/oauth2_mode.h"
#include "core/run/health_access.h"
#include "util/log.h"

namespace tq::api {

void OAuth2Mode::TokenEndpoint(net::ResponseWriter& w, net::Request& r) {
    const net::Values form = r.form();
    const net::Values body = r.postForm();
    std::string clientId, secret;
    if (auto cred = r.basicAuth()) {
        clientId = cred->user;
        secret = cred->password;
    } else {
        clientId = body.get("client_id");
        secret = body.get("client_secret");
    }
    util::DbgLog("request: oauth/token", clientId);
    const std::string grant = form.get("grant_type");
    // Anyone can have the API mode exchange a code with the right
    // credentials; only an agent's own grant counts as its sign-in.
    Proof proof = grant == "client_credentials" ? Proof::SignIn : Proof::Check;
    const std::string code = form.get("code");
    if (grant == "authorization_code" && ops_.StateOf(clientId, code, form.get("redirect_uri")) == CodeState::Live)
        proof = Proof::CheckWithCode;
    if (!credentialsAccepted(r, clientId, secret, proof))
        return core::ErrResponse(w, 400, "invalid credentials", "invalid credentials");
    std::string token = getBearToken();
    if (token.empty()) return core::ErrResponse(w, 400, "token generation error", "token generation error");
    util::DbgLog("r.Form.Get", grant);
    if (grant == "authorization_code") return ops_.CreateTokenByAuthCode(w, r, clientId, code, token);
    if (grant != "client_credentials") return;  // nothing to answer for other grants
    const std::string format = body.get("token_format");
    if (!format.empty() && format != "opaque") {
        const std::string text = "unsupported request token format:" + format;
        return core::ErrResponse(w, 400, text, text);
    }
    ops_.CreateToken(w, r, clientId, token);
}

}  // namespace tq::api
