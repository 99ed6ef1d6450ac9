// Tasks: one per call (GetPublicKey, GetPublicKeyUsrApi, GetEncryptedKey);
// they share the caller's record, and GetEncryptedKey writes its PublicKey.
#include "conf/service_calls.h"
#include "conf/service_metrics.h"
#include "conf/service_request.h"
#include "util/base64.h"
#include "util/cert.h"
#include "util/log.h"

namespace tq::conf {

using detail::Auth;

namespace {

// Waits for an inner call of one request; a little more than its bound.
template <typename T>
std::optional<T> awaitInner(const Answer<T>& a) {
    // The extra two seconds let the inner request reach its own time-out and answer first, so this
    // wait does not give up just before that result arrives.
    return a->recvFor(ServiceTimeout() + std::chrono::seconds(2));
}

bool fetchesByAgentRoute(const std::string& clientType) {
    return clientType == "admin" || clientType == "client" || clientType == "server";
}

bool fetchesByGatewayRoute(const std::string& clientType) {
    return clientType == "gateway" || clientType == "gw:client" || clientType == "gw:server";
}

}  // namespace

// The gateway roles' route, using Basic authentication; GetPublicKeyUsrApi asks another path with
// Bearer. Both pass the record's current OAuthToken and answer the body unchanged, leaving it to
// GetEncryptedKey to judge the certificate.
Answer<std::string> GetPublicKey(ConfigPtr c) {
    return detail::startCall<std::string>(
        "GetPublicKey", "", detail::Metered(c, "public_key", [c]() -> std::optional<std::string> {
        const std::string address = c->ServiceURL.String() + "/certs/service";
        // The address is redacted for the log only; the request is built separately from the path.
        util::DbgLog("_su", RedactedURL(address));
        auto req = detail::serviceRequest(*c, "GET", "/certs/service", Auth::Basic, c->OAuthToken());
        return detail::requestOrFail(*c, req, "get cert call failed.");
    }));
}

Answer<std::string> GetPublicKeyUsrApi(ConfigPtr c) {
    return detail::startCall<std::string>(
        "GetPublicKeyUsrApi", "", detail::Metered(c, "public_key_user", [c]() -> std::optional<std::string> {
        auto req = detail::serviceRequest(*c, "GET", "/api/pubkey", Auth::Bearer, c->OAuthToken());
        util::DbgLog(req.Method, RedactedURL(req.URL));  // never the headers
        return detail::requestOrFail(*c, req, "get public key with user credential call failed.");
    }));
}

// Takes the certificate from the record or fetches it by the route that fits ClientType, loads it,
// then encrypts the handshake under it. The inner fetch is a call with its own queue, so this task
// waits for it before going on.
Answer<std::string> GetEncryptedKey(ConfigPtr c, std::string handshake) {
    return detail::startCall<std::string>(
        "GetEncryptedKey", "",
        detail::Metered(c, "encrypted_key", [c, handshake = std::move(handshake)]() -> std::optional<std::string> {
            // One copy is used throughout, so the later steps work on the same text even if
            // another task changes the record's PublicKey meanwhile.
            std::string pem = c->PublicKey();
            const bool cached = !pem.empty();
            if (!cached) {
                std::optional<std::string> fetched;
                if (fetchesByAgentRoute(c->ClientType)) fetched = awaitInner(GetPublicKeyUsrApi(c));
                else if (fetchesByGatewayRoute(c->ClientType)) fetched = awaitInner(GetPublicKey(c));
                // No answer, and a ClientType that belongs to neither route, both become empty
                // text and end in the failure just below.
                pem = fetched.value_or("");
            }
            if (pem.empty()) detail::fail("received empty cert from the service.");
            util::Cert cert;
            cert.Version = c->Version;
            try {
                // The loader takes the PEM wrapped in base64, the form of the -pbk setting, hence
                // the encoding. A cached certificate is loaded again on each call, since only its
                // text is kept.
                cert.LoadPublicCrt(util::Base64Encode(pem));
                // Only a certificate that verified is kept, so a bad answer
                // is fetched again next time instead of failing for good.
                if (!cached) c->SetPublicKey(pem);
            } catch (const std::exception& e) {
                util::ErrLog("service certificate rejected:", e.what());
                // RequireUsageGrant reads this note back as the cause and the setting to name when
                // the usage grant does not come.
                c->NoteServiceFailure("the service's certificate is not accepted: " + std::string(e.what()),
                                      "TQ_ROOT_CERT_FILE");
            }
            std::string sealed = cert.EncryptV2(handshake);
            // Empty text is this call's failure answer, so an empty result is turned into a
            // failure with its own message instead of passing as a key.
            if (sealed.empty()) detail::fail("handshake encryption failed.");
            return sealed;
        }));
}

}  // namespace tq::conf
