/*
 * Answers usage reports, token and group checks, certificate requests, gateway exchanges and OAuth
 * token requests. Route wraps each handler with a method check, exception handling, metrics and
 * logging, so a handler either writes its answer or throws. Handlers that need an accepted token
 * and the right zone call admitted first; it writes the refusal itself, so they must return at
 * once when it gives false. Tokens issued by the OAuth handler are put in the same store as the
 * usage grants, groups and gateways that the other handlers use.
 */
#include "service.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "conf/service_calls.h"
#include "cert_issuer.h"
#include "schema/gateway_report.h"
#include "schema/group_list.h"
#include "schema/json_fold.h"
#include "schema/token.h"
#include "schema/token_status.h"
#include "secrets.h"
#include "service_log.h"
#include "util/base64.h"

namespace tq::service {

namespace {

constexpr const char* kZoneHeader = "Veltra-Zone-Id";
const schema::TokenStatus kActive{"active", "192001", "standard"};
const schema::TokenStatus kInvalid{"invalid token", "192401", ""};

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
    // The length test comes first and keeps the index below in range; it also rejects a scheme
    // with nothing after it. "Basic abc" has 9 characters, the space at index 5, and yields "abc".
    // The scheme is matched without regard to case, and the credential is returned as sent,
    // without Base64 decoding.
    if (value.size() <= scheme.size() + 1 || !schema::EqualFold(value.substr(0, scheme.size()), scheme) ||
        value[scheme.size()] != ' ')
        return std::nullopt;
    return value.substr(scheme.size() + 1);
}

// An absent member leaves the text empty, which callers treat as not given.
std::string member(const nlohmann::ordered_json& j, const char* name) {
    std::string out;
    schema::VisitMembers(j, {name}, [&](size_t, const auto& v) { schema::ReadText(v, out); });
    return out;
}

// The report's byte count: a whole number, none counting as 0.
std::optional<int64_t> reportedBytes(const nlohmann::ordered_json& report) {
    // Starting at 0 covers an absent or null member. 1500 gives 1500, while -1, 1.5 and "7" give
    // no value, which the caller answers with 400.
    std::optional<int64_t> out = 0;
    schema::VisitMembers(report, {"lastUsage"}, [&](size_t, const auto& v) {
        if (v.is_number_integer() && v.template get<int64_t>() >= 0) out = v.template get<int64_t>();
        else if (!v.is_null()) out = std::nullopt;
    });
    return out;
}

}  // namespace

// tokens_ reads settings_, not the parameter, which has been moved from by then. This relies on
// settings_ being declared before tokens_, since members are initialised in order of declaration.
Service::Service(ServiceSettings settings, HandshakeKey key, std::shared_ptr<const util::Cert> provider,
                 Store& store)
    : settings_(std::move(settings)), key_(std::move(key)), store_(store),
      tokens_(store, std::move(provider), settings_.ProviderTokenMinutes) {}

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
        {"/health", "GET", &Service::health},
        {"/metrics", "GET", &Service::metrics},
    };
    for (const auto& e : routes) {
        // The handler keeps `this`, so the Service must live as long as the mux can call it.
        mux.handle(e.path, [this, e](net::ResponseWriter& w, net::Request& r) {
            const auto start = std::chrono::steady_clock::now();
            // The mux is given only the path, so the method is checked here and the 405 names the
            // one to use.
            if (r.method != e.method) {
                refuse(w, r, 405, std::string("use ") + e.method);
            } else {
                try {
                    (this->*e.handler)(w, r);
                } catch (const sql::Error& ex) {
                    // Not granted, not validated: the caller tries again later.
                    metrics_.CounterOf("tq_service_store_errors_total", "calls that failed in the store").Add();
                    Log("store failed:", ex.what());
                    // Once a handler has begun its answer the status can no longer be changed, so
                    // the failure is then only logged and counted.
                    if (!w.wroteHeader()) answerJSON(w, 503, {{"error", "the store is unavailable"}});
                } catch (const std::exception& ex) {
                    if (!w.wroteHeader()) refuse(w, r, 500, ex.what());
                }
            }
            // Reached after refusals and caught exceptions too, so these are counted as well. The
            // label is the path from the table, not the one the caller sent, which keeps the set
            // of label values fixed.
            account(e.path, w.status(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            // These two paths are counted above but leave no access line; a refusal of them is
            // still logged by refuse.
            if (r.path != "/metrics" && r.path != "/health")
                Log(r.method, r.path, "from", r.remoteAddr, "->", w.status());
        });
    }
    // The issuer registers its own handler, outside the wrapper above, so its calls do not enter
    // these metrics and it does its own logging and error answers.
    RouteCertIssuer(mux, store_);
}

void Service::account(const std::string& route, int status, double seconds) {
    // 200 counts as "ok", 401 as "refused" and 503 as "failed".
    const char* outcome = status < 400 ? "ok" : status < 500 ? "refused" : "failed";
    metrics_.CounterOf("tq_service_requests_total", "calls answered, by route and outcome",
                       {{"route", route}, {"outcome", outcome}})
        .Add();
    // These texts must equal the paths in the route table; a path renamed only there would
    // silently lose its timing.
    if (route == "/api/token/validate" || route == "/admin/accounts/validate")
        metrics_.HistogramOf("tq_service_validation_seconds", "time to answer a token or group validation",
                             {{"kind", route == "/api/token/validate" ? "token" : "group"}})
            .Observe(seconds);
}

bool Service::admitted(net::ResponseWriter& w, net::Request& r, const std::string& scheme) {
    auto token = credential(r, scheme);
    // refuse returns nothing, so the comma makes the whole expression false. The token is tested
    // before the zone: an unaccepted token gets 401 whatever zone it names.
    if (!token || !tokens_.Accepts(*token)) return refuse(w, r, 401, "the token is not accepted"), false;
    if (r.header.get(kZoneHeader) != settings_.Zone) return refuse(w, r, 403, "unknown zone"), false;
    return true;
}

// Everything that can be refused is checked before the store is changed; the grant is the last
// step before the answer.
void Service::usageReport(net::ResponseWriter& w, net::Request& r) {
    if (!admitted(w, r, "Basic")) return;
    auto body = schema::ParseJSON(r.body);
    if (!body || !body->is_object()) return refuse(w, r, 400, "the report is not a JSON object");
    const std::string gtwId = member(*body, "gtwId"), refId = member(*body, "refId");
    const std::string zone = member(*body, "zone"), url = member(*body, "cfRoutingURL");
    if (gtwId.empty() || refId.empty()) return refuse(w, r, 400, "gtwId and refId are required");
    // admitted has compared only the zone header; this is the zone in the body, the one stored
    // with the grant.
    if (zone != settings_.Zone) return refuse(w, r, 403, "the report names another zone");
    const auto bytes = reportedBytes(*body);
    if (!bytes) return refuse(w, r, 400, "lastUsage must be a whole number of bytes");
    // The grant is committed before it is answered. A report sent again
    // with the same handshake is answered alike and counted once, however
    // late: its first grant may have been lost on the way back.
    std::string handshake;
    try {
        const std::string cellToken = key_.Unseal(util::Base64Decode(member(*body, "data")));
        // The hash is taken of the unsealed token, not of the sealed text. OAEP is randomised, so
        // the same token sealed twice differs in its bytes, yet both copies give the same hash and
        // count as one handshake.
        handshake = Sha256Hex(cellToken);
        // The age check applies only to a handshake not granted before; checking it in every case
        // would refuse a late repeat whose first answer was lost.
        if (!store_.WasGranted(handshake)) HandshakeKey::Check(cellToken, settings_.HandshakeMinutes);
    } catch (const sql::Error&) {
        // Passed on so that Route answers 503. The general branch below would turn a store failure
        // into a 400 and blame the caller's handshake.
        throw;
    } catch (const std::exception& e) {
        return refuse(w, r, 400, std::string("handshake rejected: ") + e.what());
    }
    // False means this handshake had been granted already. That changes only the log line; the
    // answer is the same, so a caller may safely repeat a report.
    const bool counted = store_.GrantUsage({handshake, gtwId, refId, zone, url, *bytes});
    Log("usage of gateway", gtwId + ":" + refId, "at", url, "lastUsage", *bytes,
        counted ? "granted" : "granted before");
    answerJSON(w, 200, {{"status", "TQ_GRANT"}, {"gtwId", gtwId}, {"refId", refId}});
}

// Only a missing Bearer credential is an HTTP refusal. A wrong zone or an unaccepted token is
// still answered with 200 and the verdict in the body, so it counts as "ok" in the metrics.
void Service::tokenValidate(net::ResponseWriter& w, net::Request& r) {
    auto token = credential(r, "Bearer");
    if (!token) return refuse(w, r, 400, "a Bearer token is required");
    schema::TokenStatus s;
    // The zone comes first, so a token is not looked up for a foreign zone. Without the agent
    // header, acceptance of the token is enough; when the header is present, the token is also
    // held against the agent it names.
    if (r.header.get(kZoneHeader) != settings_.Zone) s = {"unknown zone", "192403", ""};
    else if (!r.header.has(conf::HEADER_AGENT_ID)) s = tokens_.Accepts(*token) ? kActive : kInvalid;
    else s = forAgent(r, *token);
    answerJSON(w, 200, s.ToJSON());
}

// A gateway that names the agent a token is presented for: the token must
// have been issued for that agent.
schema::TokenStatus Service::forAgent(const net::Request& r, const std::string& token) const {
    const std::string id = r.header.get(conf::HEADER_AGENT_ID), kind = r.header.get(conf::HEADER_AGENT_KIND);
    // OtherAgent and Unknown give the same code and differ in their text; only the first is logged
    // here, with the agent's id and kind.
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
    if (!admitted(w, r, "Basic")) return;
    const auto q = r.query();
    const std::string a = q.get("agtId1"), b = q.get("agtId2");
    if (a.empty() || b.empty()) return refuse(w, r, 400, "agtId1 and agtId2 are required");
    schema::GroupList shared;
    // The second agent's groups are loaded once and the first agent's are walked, so the result
    // keeps the first agent's order: g1, g2, g3 against g3, g1 gives g1, g3. No common group is
    // not an error but a 200 with an empty list.
    const schema::GroupList of{store_.GroupsOf(b)};
    for (const auto& g : store_.GroupsOf(a))
        if (of.Contains(g)) shared.GroupIds.push_back(g);
    Log("groups of", a, "and", b, ":", shared.GroupIds);
    answerJSON(w, 200, shared.ToJSON());
}

void Service::certificate(net::ResponseWriter& w, net::Request& r) {
    // One handler serves two paths that differ only in the scheme they expect, so a new path for
    // it needs its scheme chosen here.
    if (!admitted(w, r, r.path == "/api/pubkey" ? "Bearer" : "Basic")) return;
    w.header().set("Content-Type", "application/x-pem-file");
    w.write(key_.CertPem());
}

void Service::gatewayExchange(net::ResponseWriter& w, net::Request& r) {
    if (!admitted(w, r, "Bearer")) return;
    auto body = schema::ParseJSON(r.body);
    if (!body || !body->is_object()) return refuse(w, r, 400, "the report is not a JSON object");
    auto report = schema::GatewayReport::FromJSON(*body);
    if (report.EncryptedData.empty()) return refuse(w, r, 400, "data is required");
    schema::GatewayReport answer;
    try {
        // Only the holder of the private key can read the sealed value, so sending it back shows
        // the caller that it reached this service. Unlike in usageReport, the age is checked every
        // time, so an old exchange cannot be repeated.
        answer.EncryptedData = key_.Open(report.EncryptedData, settings_.HandshakeMinutes);
    } catch (const std::exception& e) {
        return refuse(w, r, 400, std::string("handshake rejected: ") + e.what());
    }
    // Instances that stopped reporting are left out: server agents would
    // only dial them in vain.
    const int64_t liveSince = UnixNow() - settings_.GatewayExpirySeconds;
    for (const auto& g : store_.Gateways(settings_.Zone)) {
        if (g.LastReport < liveSince) continue;
        schema::GatewayInfo& info = answer.GatewayList[g.Key];
        info.GatewayID = g.GatewayId;
        info.ReferenceID = g.ReferenceId;
        info.Zone = g.Zone;
        info.TimeCreated = g.FirstReport;
        info.Active = true;
        info.CFRoutingURL = info.CFURL = g.Address;
    }
    answerJSON(w, 200, answer.ToJSON());
}

void Service::oauthToken(net::ResponseWriter& w, net::Request& r) {
    const auto form = r.postForm();
    std::string id = form.get("client_id"), secret = form.get("client_secret");
    // Basic credentials replace both form values together, so an id from one source is not paired
    // with a secret from the other.
    if (auto basic = r.basicAuth()) id = basic->user, secret = basic->password;
    if (form.get("grant_type") != "client_credentials") return refuse(w, r, 400, "unsupported_grant_type");
    // An empty id skips the lookup and ends as an unknown client.
    const auto client = id.empty() ? std::nullopt : store_.Client(id);
    // An unknown client and a wrong secret get the same answer, which does not say which of the
    // two was wrong. The secret is hashed first because the store holds only its SHA-256.
    if (!client || !SameSecret(Sha256Hex(secret), client->SecretSha256)) return refuse(w, r, 401, "invalid_client");
    const std::string token = RandomHex(24);
    // Only the hash is stored, so the 48-digit token itself appears nowhere but in this answer.
    // The expiry is a point in time: issued at 1000 for 3600 s, it is 4600.
    store_.AddClientToken(Sha256Hex(token), id, UnixNow() + settings_.IssuedTokenSeconds);
    schema::Token t{token, "Bearer", settings_.IssuedTokenSeconds, "app.auth", RandomHex(8)};
    Log("token issued to", id, "for", settings_.IssuedTokenSeconds, "s");
    answerJSON(w, 200, t.ToJSON());
}

void Service::health(net::ResponseWriter& w, net::Request& r) {
    store_.Check();  // a failure answers 503 through the store's refusal
    answerJSON(w, 200, {{"status", "ok"}, {"zone", settings_.Zone}, {"version", conf::REV}});
}

void Service::metrics(net::ResponseWriter& w, net::Request& r) {
    w.header().set("Content-Type", util::metrics::CONTENT_TYPE);
    // This call is counted after its handler returns, so it shows up only in the next reading.
    w.write(util::metrics::Exposition(metrics_));
}

}  // namespace tq::service
