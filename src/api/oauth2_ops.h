// The operations behind the provider's endpoints: the issued codes and the
// answers that hand out tokens and send browsers on. Called on the HTTP
// connection threads, any number at once; the code list has its own lock.
#pragma once

#include <string>

#include "api/oauth2_codes.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "util/url.h"

namespace tq::api {

// Issued tokens expire this long after the answer (the Token's expires_in
// holds that moment, not the duration).
inline constexpr std::chrono::seconds TOKEN_EXPIRY{1200};

// What a code is worth to the client that presents it.
enum class CodeState { Unknown, Expired, Live };  // Unknown: never issued, or issued to another client

class OAuth2 {
public:
    explicit OAuth2(NowFn now = Clock::now) : now_(now), OAuthList_(now) {}

    OAuthLocker& OAuthList() { return OAuthList_; }

    // Sends the browser to `target` unchanged: it came with a valid token.
    void Authorization(net::ResponseWriter& w, const net::Request& r, const std::string& clientId,
                       const std::string& scope, const std::string& target);
    void CheckToken(net::ResponseWriter& w, const net::Request& r, const std::string& clientId);
    // Issues a code for the login and sends the browser to `target` with it.
    void CreateAuthCode(net::ResponseWriter& w, const net::Request& r, const std::string& clientId,
                        const std::string& userId, const std::string& scope, const util::Url& target,
                        const std::string& redirectUri);
    // Answers the Token record for `token`.
    void CreateToken(net::ResponseWriter& w, const net::Request& r, const std::string& clientId,
                     const std::string& token);
    // A "redirect_uri" given with the exchange must be the one the code was
    // sent to: a code that went anywhere else is unknown to that address.
    CodeState StateOf(const std::string& clientId, const std::string& code, const std::string& redirectUri);
    // The Token when `code` was issued to `clientId` within its hour (and
    // sent to the request's "redirect_uri", when it names one); 401 otherwise.
    void CreateTokenByAuthCode(net::ResponseWriter& w, const net::Request& r, const std::string& clientId,
                               const std::string& code, const std::string& token);

private:
    NowFn now_;
    OAuthLocker OAuthList_;
};

}  // namespace tq::api
