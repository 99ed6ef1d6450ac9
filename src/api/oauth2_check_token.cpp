// "/check_token/": whether a token was made by this provider within its hour.
#include "api/oauth2_mode.h"
#include "core/run/health_access.h"

namespace tq::api {

void OAuth2Mode::CheckTokenEndpoint(net::ResponseWriter& w, net::Request& r) {
    auto cred = r.basicAuth();
    if (!cred) return core::ErrResponse(w, 400, "invalid credential.", "invalid credential.");
    if (!credentialsAccepted(r, cred->user, cred->password, Proof::Check))
        return core::ErrResponse(w, 400, "invalid credentials", "invalid credentials");
    auto pieces = SplitDots(r.form().get("token"));
    // A token without a signature is refused like any other bad token.
    if (pieces.size() < 2) return core::ErrResponse(w, 401, "invalid token format.", "invalid token format.");
    try {
        cert_->ValidateToken(pieces[0], pieces[1], TOKEN_LIFETIME_MINUTES);
    } catch (const std::exception& e) {
        return core::ErrResponse(w, 401, e.what(), e.what());
    }
    ops_.CheckToken(w, r, cred->user);
}

}  // namespace tq::api
