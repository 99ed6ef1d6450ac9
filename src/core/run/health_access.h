// The error answer of the HTTP front ends and the access control of the
// roles' "/health" handlers. Any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "util/base64.h"
#include "util/log.h"

namespace tq::core {

// {"err":"<error>","reason":"<reason>"} with the given status, logged once.
// Texts are escaped as JSON strings, so a text with a quotation mark still
// gives a valid body; plain texts appear unchanged.
inline void ErrResponse(net::ResponseWriter& w, int status, const std::string& err, const std::string& reason) {
    w.header().set("Content-Type", "application/json");
    util::ErrLog("err: " + err + ", reason: " + reason);
    w.writeHeader(status);
    auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    w.write("{\"err\":" + quoted(err) + ",\"reason\":" + quoted(reason) + "}");
}

// Which role serves the health request; each has its own realms and
// reasons. The records below are constant values, any thread.
enum class HealthRole { Client, Server, Gateway, GWClient, GWServer };

struct HealthRefusal {
    const char* realm;
    const char* reason;
};

struct HealthRealms {
    HealthRefusal noCredentials;
    HealthRefusal wrongCredentials;
};

inline HealthRealms HealthRealmsOf(HealthRole role) {
    constexpr const char* gw = "Basic realm=\"TQ Gateway Health APIs\"";
    constexpr const char* invalid = "invalid authentication request.";
    constexpr const char* notBasic = "not a basic aithentication request.";
    constexpr const char* failed = "authentication failed.";
    switch (role) {
        case HealthRole::Client: {
            constexpr const char* realm = "Basic realm=\"TQ Client Health APIs\"";
            return {{realm, notBasic}, {realm, failed}};
        }
        case HealthRole::Server: {
            constexpr const char* realm = "Basic realm=\"Kova Server Health APIs\"";
            return {{realm, notBasic}, {realm, failed}};
        }
        case HealthRole::Gateway:
            return {{gw, invalid}, {"Basic realm=\"Health APIs\"", failed}};
        case HealthRole::GWClient:
        case HealthRole::GWServer:
            break;
    }
    return {{gw, invalid}, {gw, failed}};
}

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a secret matched.
inline bool SameSecret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

// Agents compare the name and password with their OAuth2 client; gateways
// compare the base64 form of "name:password" with their own token. An agent
// without a client id accepts no credentials at all.
inline bool HealthCredentialsMatch(HealthRole role, const net::BasicCredentials& cred, const conf::Config& c) {
    if (role == HealthRole::Client || role == HealthRole::Server) {
        // Both comparisons always run, so the time taken does not tell which failed.
        const bool user = SameSecret(cred.user, c.ClientId);
        const bool password = SameSecret(cred.password, c.ClientSecret);
        return !c.ClientId.empty() && user && password;
    }
    return SameSecret(util::Base64Encode(cred.user + ":" + cred.password), c.OAuthToken());
}

// True when the request may see the health output; otherwise the refusal
// (401, its realm header and the error answer) has been written.
inline bool HealthAccessGranted(HealthRole role, net::ResponseWriter& w, const net::Request& r, const conf::Config& c) {
    if (!c.HealthAuth) return true;
    auto realms = HealthRealmsOf(role);
    auto cred = r.basicAuth();
    if (cred && HealthCredentialsMatch(role, *cred, c)) return true;
    const HealthRefusal& refusal = cred ? realms.wrongCredentials : realms.noCredentials;
    w.header().set("WWW-Authenticate", refusal.realm);
    ErrResponse(w, 401, "internal error", refusal.reason);
    return false;
}

}  // namespace tq::core
