/*
 * Connects the provider's routes to its endpoints and holds the credential check and token helpers
 * they share. Each guarded handler holds a reference to the mode object, which therefore lives as
 * long as those routes do. A client id and secret pass the throttle first, then the certificate's
 * check, and the outcome goes back to the throttle.
 */
#include "api/oauth2_mode.h"

#include <stdexcept>

#include "net/addr.h"
#include "net/file_server.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::api {

namespace {

// A failure in an endpoint ends only its request, logged; whatever was
// written so far is the answer.
template <typename Endpoint>
net::Handler guarded(std::shared_ptr<OAuth2Mode> self, Endpoint endpoint, const char* name) {
    return [self = std::move(self), endpoint, name](net::ResponseWriter& w, net::Request& r) {
        try {
            ((*self).*endpoint)(w, r);
        } catch (...) {
            util::PanicRecovery(std::current_exception(), name);
        }
    };
}

// The peer's address without its port; the whole text should it not parse.
std::string peerAddress(const net::Request& r) {
    // The port changes from connection to connection; left in, it would make one peer look like a
    // new caller each time.
    try {
        return net::splitHostPort(r.remoteAddr).first;
    } catch (const std::invalid_argument&) {
        return r.remoteAddr;
    }
}

}  // namespace

void OAuth2Mode::RegisterRoutes(net::ServeMux& routes) {
    // The object must already be owned by a shared_ptr, otherwise this throws std::bad_weak_ptr.
    auto self = shared_from_this();
    routes.handle("/oauth/token", guarded(self, &OAuth2Mode::TokenEndpoint, "api.TokenEndpoint"));
    routes.handle("/oauth/authorize", guarded(self, &OAuth2Mode::AuthorizeEndpoint, "api.AuthorizeEndpoint"));
    routes.handle("/oauth/", [](net::ResponseWriter&, net::Request&) {});
    routes.handle("/check_token/", guarded(self, &OAuth2Mode::CheckTokenEndpoint, "api.CheckTokenEndpoint"));
    routes.handle("/assets/", net::stripPrefix("/assets/", net::fileServer(assets_)));
}

std::string OAuth2Mode::getBearToken() const {
    std::string message = cert_->DecryptOneShotByBase64PvkStr(cert_->EncryptOneShotByBase64CertStr());
    if (message.empty()) return "";
    // The signature goes first because the endpoints hand the piece before the dot to
    // ValidateToken as its first argument.
    return cert_->CreateSignatureByPvkStr(message) + "." + message;
}

bool OAuth2Mode::credentialsAccepted(const net::Request& r, const std::string& clientId, const std::string& secret,
                                     Proof proof) {
    const Caller caller{peerAddress(r), clientId};
    // Asked before the secret is looked at, so a held-up caller is refused even with the right
    // one; this refusal does not call Failed.
    if (!throttle_.Allowed(caller, proof == Proof::CheckWithCode)) {
        util::DbgLog("credentials not checked; too many failures or checks:", caller.Address, clientId);
        return false;
    }
    try {
        cert_->ValidateClientCreds(clientId, secret);
    } catch (const std::exception&) {
        const int failures = throttle_.Failed(caller);
        util::DbgLog("credentials refused; failures on record:", caller.Address, clientId, failures);
        return false;
    }
    if (proof == Proof::SignIn) throttle_.SignedIn(caller);
    return true;
}

std::vector<std::string> SplitDots(const std::string& token) {
    std::vector<std::string> pieces;
    for (size_t start = 0;;) {
        size_t dot = token.find('.', start);
        // Empty pieces are kept: "a." gives "a" and "", and an empty token gives one empty piece,
        // so callers can count on at least one.
        pieces.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return pieces;
        start = dot + 1;
    }
}

}  // namespace tq::api
