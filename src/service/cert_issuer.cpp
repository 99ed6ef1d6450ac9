/*
 * Validates a posted certificate request and records it under a fresh random id, answering with a
 * JSON receipt. The handler parses the body, checks its fields, stores it and only then reports
 * success; a refused request or a store failure becomes a JSON error instead. Nothing is kept
 * between calls outside the store, which the handler holds by reference and which must therefore
 * live as long as the route can be called.
 */
#include "cert_issuer.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "conf/cert_commands_submit.h"
#include "conf/config.h"
#include "schema/json_fold.h"
#include "secrets.h"
#include "service_log.h"

namespace tq::service {
namespace {

// Every member the request command sends; all texts.
const char* const kFields[] = {"commonName", "country", "dnsName", "emailAddress", "locality",
                               "organization", "organizationalUnit", "passphrase", "postalCode",
                               "privateKey", "province", "signatureAlgorithm", "size", "streetAddress"};

// A type of its own lets the handler answer 400 for faults of the request alone, apart from store
// failures, which become 503.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The loop comes first because the later reads rely on it: once each member is known to be a text,
// get<std::string>() cannot throw on a type mismatch.
void check(const nlohmann::ordered_json& r) {
    if (!r.is_object()) throw Refusal("the request is not a JSON object");
    for (const auto& [key, value] : r.items()) {
        bool known = false;
        // Names are compared exactly, so "commonname" is refused as unknown.
        for (const char* f : kFields) known = known || key == f;
        if (!known) throw Refusal("unknown field " + key);
        if (!value.is_string()) throw Refusal(key + " is not a text");
    }
    // An absent field reads as empty text, so missing and "" are treated alike: a request without
    // size is refused as unsupported, one without emailAddress passes.
    auto text = [&](const char* key) { return r.contains(key) ? r[key].get<std::string>() : std::string(); };
    if (text("commonName").empty()) throw Refusal("commonName is required");
    const std::string alg = text("signatureAlgorithm"), size = text("size");
    if (alg != "SHA256WithRSA" && alg != "SHA384WithRSA" && alg != "SHA512WithRSA")
        throw Refusal("unsupported signatureAlgorithm");
    if (size != "2048" && size != "3072") throw Refusal("unsupported size");
    const std::string email = text("emailAddress");
    if (!email.empty() && email.find('@') == std::string::npos) throw Refusal("emailAddress is not an address");
    // The key never leaves the requester; a request carrying it is refused
    // rather than kept.
    if (!text("passphrase").empty() || !text("privateKey").empty()) throw Refusal("secrets must not be sent");
}

void answer(net::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(body.dump());
}

}  // namespace

void RouteCertIssuer(net::ServeMux& mux, Store& store) {
    const std::string path = conf::IssuerURL("", conf::REV);
    mux.handle(path, [&store](net::ResponseWriter& w, net::Request& r) {
        if (r.method != "POST") {
            answer(w, 405, {{"error", "use POST"}});
        } else if (auto body = schema::ParseJSON(r.body); !body) {
            answer(w, 400, {{"error", "the request is not JSON"}});
        } else {
            try {
                // After this, commonName is known to be a non-empty text, so the reads below need
                // no further test.
                check(*body);
                // 12 random bytes make an id of 24 hex digits.
                const std::string id = RandomHex(12);
                // Stored before the 201 is written, so a caller only gets an id for a request the
                // store has taken.
                store.AddCertRequest(id, (*body)["commonName"].get<std::string>(), body->dump());
                Log("certificate request", id, "recorded for", (*body)["commonName"].get<std::string>());
                answer(w, 201, {{"id", id}, {"status", "received"}, {"commonName", (*body)["commonName"]}});
            } catch (const Refusal& e) {
                Log(r.method, r.path, "refused:", e.what());
                answer(w, 400, {{"error", e.what()}});
            } catch (const sql::Error& e) {
                // The store's own error text goes to the log only; the caller gets a general
                // message.
                Log("store failed:", e.what());
                answer(w, 503, {{"error", "the store is unavailable"}});
            }
        }
        Log(r.method, r.path, "from", r.remoteAddr, "->", w.status());
    });
}

}  // namespace tq::service
