#include "api/oauth2_mode.h"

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

}  // namespace

void OAuth2Mode::RegisterRoutes(net::ServeMux& routes) {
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
    return cert_->CreateSignatureByPvkStr(message) + "." + message;
}

bool OAuth2Mode::credentialsAccepted(const std::string& clientId, const std::string& secret) {
    if (!throttle_.Allowed(clientId)) {
        util::DbgLog("credentials not checked; too many failures for the client id", clientId);
        return false;
    }
    try {
        cert_->ValidateClientCreds(clientId, secret);
    } catch (const std::exception&) {
        throttle_.Failed(clientId);
        return false;
    }
    throttle_.Succeeded(clientId);
    return true;
}

std::vector<std::string> SplitDots(const std::string& token) {
    std::vector<std::string> pieces;
    for (size_t start = 0;;) {
        size_t dot = token.find('.', start);
        pieces.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return pieces;
        start = dot + 1;
    }
}

}  // namespace tq::api
