/*
 * Answers the HTTP calls of agents and gateways. Route wraps its handlers in a lambda that checks
 * the method, turns an exception into a 500 and logs the outcome, while refuse ends a handler at
 * the first check that fails. Settings and groups stay fixed once the constructor ends, so
 * handlers read them without a lock. Tokens and gateways change inside their own registries:
 * oauthToken issues tokens that the other handlers then accept, and usageReport registers the
 * gateways that gatewayExchange lists.
 */
#include "service.h"

#include <openssl/rand.h>

#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "conf/service_calls.h"
#include "cert_issuer.h"
#include "schema/gateway_report.h"
#include "schema/group_list.h"
#include "schema/json_fold.h"
#include "schema/token.h"
#include "schema/token_status.h"
#include "service_log.h"
#include "util/base64.h"
#include "util/hex.h"

namespace tq::service {

namespace {

constexpr const char* kZoneHeader = "Veltra-Zone-Id";
const schema::TokenStatus kActive{"active", "192001", "standard"};
const schema::TokenStatus kInvalid{"invalid token", "192401", ""};

// HTTP puts the status and header fields ahead of the body, so the content type is set first and
// the body written last.
void answerJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(body.dump());
}

// Every refusal carries its reason, for the caller and the log alike.
void refuse(net::ResponseWriter& w, net::Request& r, int status, const std::string& reason) {
    Log(r.method, r.path, "refused:", reason);
    answerJSON(w, status, {{"error", reason}});
}

// The credential after "<scheme> " in the Authorization field.
std::optional<std::string> credential(const net::Request& r, const std::string& scheme) {
    const std::string value = r.header.get("Authorization");
    // The length test comes first and keeps the index below in range. For "Basic" the value needs
    // at least 7 characters: "Basic " has 6 and yields nothing, while "basic x" passes because the
    // scheme is compared without regard to case.
    if (value.size() <= scheme.size() + 1 || !schema::EqualFold(value.substr(0, scheme.size()), scheme) ||
        value[scheme.size()] != ' ')
        return std::nullopt;
    return value.substr(scheme.size() + 1);
}

// The result starts empty and stays so when no member matches, so usageReport's empty tests also
// cover an absent gtwId or refId.
std::string member(const nlohmann::ordered_json& j, const char* name) {
    std::string out;
    schema::VisitMembers(j, {name}, [&](size_t, const auto& v) { schema::ReadText(v, out); });
    return out;
}

std::string randomId() {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
    return util::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace

// Members are initialised in the order the class declares them, so settings_ must stay declared
// before tokens_, which reads it. The parameter has been moved from by then, hence settings_ and
// not settings in the arguments.
Service::Service(ServiceSettings settings, HandshakeKey key, std::shared_ptr<const util::Cert> provider)
    : settings_(std::move(settings)), key_(std::move(key)),
      tokens_(settings_.TokenSha256, settings_.AgentTokens, settings_.Clients, std::move(provider),
              settings_.ProviderTokenMinutes) {
    // An agent id listed twice keeps the groups of its last entry.
    for (const auto& a : settings_.Agents) groups_[a.Id] = a.Groups;
}

void Service::Route(net::ServeMux& mux) {
    struct RouteEntry {
        const char* path;
        const char* method;
        void (Service::*handler)(net::ResponseWriter&, net::Request&);
    };
    static const RouteEntry routes[] = {
        {"/reports/usage", "POST", &Service::usageReport},
        {"/api/token/validate", "POST", &Service::tokenValidate},
        {"/admin/accounts/validate", "GET", &Service::groupValidate},
        {"/certs/service", "GET", &Service::certificate},
        {"/api/pubkey", "GET", &Service::certificate},
        {"/api/gateways", "POST", &Service::gatewayExchange},
        {"/oauth/token", "POST", &Service::oauthToken},
    };
    for (const auto& e : routes) {
        // The lambda holds a bare `this`, so the Service must neither move nor be destroyed while
        // the mux can still call it.
        mux.handle(e.path, [this, e](net::ResponseWriter& w, net::Request& r) {
            if (r.method != e.method) {
                refuse(w, r, 405, std::string("use ") + e.method);
            } else {
                try {
                    (this->*e.handler)(w, r);
                } catch (const std::exception& ex) {
                    // A status that has gone out cannot be replaced, so the 500 is sent only while
                    // the header is unwritten.
                    if (!w.wroteHeader()) refuse(w, r, 500, ex.what());
                }
            }
            // Runs after the handler so that the final status is known; a refused request
            // therefore logs two lines, the reason and this one.
            Log(r.method, r.path, "from", r.remoteAddr, "->", w.status());
        });
    }
    RouteCertIssuer(mux);
}

std::string Service::openHandshake(const std::string& data) const {
    return key_.Open(util::Base64Decode(data), settings_.HandshakeMinutes);
}

// The registry is touched only after every check has passed, so a refused report leaves no gateway
// behind. The zone must match twice, in the header and in the body.
void Service::usageReport(net::ResponseWriter& w, net::Request& r) {
    auto token = credential(r, "Basic");
    if (!token || !tokens_.Accepts(*token)) return refuse(w, r, 401, "the token is not accepted");
    if (r.header.get(kZoneHeader) != settings_.Zone) return refuse(w, r, 403, "unknown zone");
    auto body = schema::ParseJSON(r.body);
    if (!body || !body->is_object()) return refuse(w, r, 400, "the report is not a JSON object");
    const std::string gtwId = member(*body, "gtwId"), refId = member(*body, "refId");
    const std::string zone = member(*body, "zone"), url = member(*body, "cfRoutingURL");
    if (gtwId.empty() || refId.empty()) return refuse(w, r, 400, "gtwId and refId are required");
    if (zone != settings_.Zone) return refuse(w, r, 403, "the report names another zone");
    try {
        // The opened content is not used; the call matters only for throwing when the handshake
        // cannot be opened.
        openHandshake(member(*body, "data"));
    } catch (const std::exception& e) {
        return refuse(w, r, 400, std::string("handshake rejected: ") + e.what());
    }
    gateways_.Register(gtwId, refId, zone, url);
    // value() throws on anything but an object, which the check above has ruled out; an absent
    // lastUsage is logged as null.
    Log("usage of gateway", gtwId + ":" + refId, "at", url, "lastUsage", body->value("lastUsage", nlohmann::ordered_json()).dump());
    answerJSON(w, 200, {{"status", "TQ_GRANT"}, {"gtwId", gtwId}, {"refId", refId}});
}

// A rejected token is still a 200 with the verdict in the body; only a missing Bearer credential
// gives a 400.
void Service::tokenValidate(net::ResponseWriter& w, net::Request& r) {
    auto token = credential(r, "Bearer");
    if (!token) return refuse(w, r, 400, "a Bearer token is required");
    schema::TokenStatus s;
    // The zone is judged before the token, so a wrong zone gives 192403 whatever the token. Only a
    // request that names an agent goes on to the check of whom the token was issued for.
    if (r.header.get(kZoneHeader) != settings_.Zone) s = {"unknown zone", "192403", ""};
    else if (!r.header.has(conf::HEADER_AGENT_ID)) s = tokens_.Accepts(*token) ? kActive : kInvalid;
    else s = forAgent(r, *token);
    answerJSON(w, 200, s.ToJSON());
}

// A gateway that names the agent a token is presented for: the token must
// have been issued for that agent.
schema::TokenStatus Service::forAgent(const net::Request& r, const std::string& token) const {
    const std::string id = r.header.get(conf::HEADER_AGENT_ID), kind = r.header.get(conf::HEADER_AGENT_KIND);
    // Unknown and OtherAgent answer with the same code, 192401, and differ in the text; only the
    // latter is logged here.
    switch (tokens_.AcceptsFor(token, id)) {
        case TokenRegistry::Verdict::Accepted:
            return kActive;
        case TokenRegistry::Verdict::OtherAgent:
            Log("token refused for agent", id, "(" + kind + "): not issued for it");
            return {"not issued for this agent", "192401", ""};
        case TokenRegistry::Verdict::Unknown:
            break;
    }
    return kInvalid;
}

void Service::groupValidate(net::ResponseWriter& w, net::Request& r) {
    auto token = credential(r, "Basic");
    if (!token || !tokens_.Accepts(*token)) return refuse(w, r, 401, "the token is not accepted");
    if (r.header.get(kZoneHeader) != settings_.Zone) return refuse(w, r, 403, "unknown zone");
    const auto q = r.query();
    const std::string a = q.get("agtId1"), b = q.get("agtId2");
    if (a.empty() || b.empty()) return refuse(w, r, 400, "agtId1 and agtId2 are required");
    schema::GroupList shared;
    // Uses find because operator[] would insert a missing id into a map that concurrent handlers
    // read without a lock. An unknown agent on either side leaves the list empty, and the answer
    // is still a 200.
    auto ga = groups_.find(a), gb = groups_.find(b);
    if (ga != groups_.end() && gb != groups_.end())
        for (const auto& g : ga->second)
            if (schema::GroupList{gb->second}.Contains(g) && !shared.Contains(g)) shared.GroupIds.push_back(g);
    Log("groups of", a, "and", b, ":", shared.GroupIds);
    answerJSON(w, 200, shared.ToJSON());
}

void Service::certificate(net::ResponseWriter& w, net::Request& r) {
    // One handler serves two paths that differ only in the scheme they expect: Bearer on
    // /api/pubkey, Basic on /certs/service.
    auto token = credential(r, r.path == "/api/pubkey" ? "Bearer" : "Basic");
    if (!token || !tokens_.Accepts(*token)) return refuse(w, r, 401, "the token is not accepted");
    if (r.header.get(kZoneHeader) != settings_.Zone) return refuse(w, r, 403, "unknown zone");
    w.header().set("Content-Type", "application/x-pem-file");
    w.write(key_.CertPem());
}

void Service::gatewayExchange(net::ResponseWriter& w, net::Request& r) {
    auto token = credential(r, "Bearer");
    if (!token || !tokens_.Accepts(*token)) return refuse(w, r, 401, "the token is not accepted");
    if (r.header.get(kZoneHeader) != settings_.Zone) return refuse(w, r, 403, "unknown zone");
    auto body = schema::ParseJSON(r.body);
    if (!body || !body->is_object()) return refuse(w, r, 400, "the report is not a JSON object");
    auto report = schema::GatewayReport::FromJSON(*body);
    if (report.EncryptedData.empty()) return refuse(w, r, 400, "data is required");
    schema::GatewayReport answer;
    // Catching here makes a handshake that fails to open a 400 with its reason; left to the
    // wrapper in Route it would become a 500.
    try {
        answer.EncryptedData = key_.Open(report.EncryptedData, settings_.HandshakeMinutes);
    } catch (const std::exception& e) {
        return refuse(w, r, 400, std::string("handshake rejected: ") + e.what());
    }
    answer.GatewayList = gateways_.InZone(settings_.Zone);
    answerJSON(w, 200, answer.ToJSON());
}

void Service::oauthToken(net::ResponseWriter& w, net::Request& r) {
    const auto form = r.postForm();
    std::string id = form.get("client_id"), secret = form.get("client_secret");
    // Basic credentials replace both form fields together, so an id from one source is never
    // paired with a secret from the other.
    if (auto basic = r.basicAuth()) id = basic->user, secret = basic->password;
    if (form.get("grant_type") != "client_credentials") return refuse(w, r, 400, "unsupported_grant_type");
    const ClientEntry* client = nullptr;
    for (const auto& c : settings_.Clients)
        if (c.Id == id && SameSecret(Sha256Hex(secret), c.SecretSha256)) client = &c;
    if (!client) return refuse(w, r, 401, "invalid_client");
    // The token is bound to the client's agents. The constructor gave the same client list to
    // tokens_, so those ids already count as owned and refuse unbound tokens.
    schema::Token t{tokens_.Issue(std::chrono::seconds(settings_.IssuedTokenSeconds), client->Agents), "Bearer",
                    settings_.IssuedTokenSeconds, "app.auth", randomId()};
    Log("token issued to", id, "for", settings_.IssuedTokenSeconds, "s");
    answerJSON(w, 200, t.ToJSON());
}

}  // namespace tq::service
