// What the tests of tq-service's store send it: token validations, usage
// reports with a fresh handshake (or one sent again), and the admin
// command's JSON views. Any test thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "conf/http_client.h"
#include "conf/service_calls.h"
#include "e2e/service_process.h"
#include "util/base64.h"
#include "util/rand.h"
#include "util/rsa_ops.h"
#include "util/token.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

namespace tq::test {

inline conf::ConfigPtr ServiceRecord(const std::string& type, const std::string& url, const std::string& token) {
    auto c = std::make_shared<conf::Config>();
    c->ClientType = type;
    c->Version = conf::REV;
    c->ServiceURL = util::Url::Parse(url);
    c->Zone = "zone-1";
    c->SetOAuthToken(token);
    return c;
}

// The validation's code for `token` presented for agent `id`; "" without an answer.
inline std::string ValidationCode(const std::string& url, const std::string& token, const std::string& id) {
    auto c = ServiceRecord("admin", url, token);
    c->Id = id;
    auto s = conf::Await(conf::TokenValidation(c));
    return s ? s->Code : "";
}

// A handshake sealed for the test PKI's service as if made at `at`.
inline std::string SealedAt(util::Clock::time_point at) {
    const std::string pem = TestPki().file("service.crt");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) throw std::runtime_error("cannot read service.crt");
    return util::OaepEncrypt(X509_get0_pubkey(cert.get()), util::cellToken(util::RandStringRunes(4), at));
}

// A usage report's body as a gateway sends it, with a handshake of its own
// (fetched from the service, or made at `at`).
inline std::string UsageBody(const std::string& url, const std::string& gtwId, const std::string& refId,
                             int64_t bytes, std::optional<util::Clock::time_point> at = std::nullopt) {
    auto c = ServiceRecord("gateway", url, "static-gw-token");
    auto sealed = at ? std::optional(SealedAt(*at)) : conf::Await(conf::GetEncryptedKey(c, util::RandStringRunes(4)));
    if (!sealed) throw std::runtime_error("no sealed handshake from " + url);
    nlohmann::ordered_json b{{"cfRoutingURL", "http://127.0.0.1:7990"}, {"data", util::Base64Encode(*sealed)},
                             {"gtwId", gtwId}, {"lastUsage", bytes}, {"refId", refId}, {"zone", "zone-1"}};
    return b.dump();
}

// The service's answer; status 0 when none came (the service is gone).
inline conf::HttpResponse PostReport(const std::string& url, const std::string& body) {
    auto req = conf::NewRequest("POST", url + "/reports/usage", body);
    req.Header.set("Authorization", "Basic static-gw-token");
    req.Header.set("Veltra-Zone-Id", "zone-1");
    req.Header.set("Content-Type", "application/json");
    try {
        return conf::GetHTTPClientPxyOpt(util::Url()).Do(req);
    } catch (const std::exception&) {
        return {};
    }
}

inline bool Granted(const conf::HttpResponse& r) {
    return r.StatusCode == 200 && r.Body.find("\"TQ_GRANT\"") != std::string::npos;
}

// The admin command's JSON answer; throws with its error text otherwise.
inline nlohmann::json AdminJson(const ServiceProcess& s, std::vector<std::string> args) {
    args.push_back("--format");
    args.push_back("json");
    const Ran r = s.Admin(args);
    if (r.status != 0) throw std::runtime_error("admin failed: " + r.err);
    return nlohmann::json::parse(r.out);
}

}  // namespace tq::test
