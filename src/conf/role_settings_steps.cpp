#include "conf/role_settings_steps.h"

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "conf/role_settings.h"
#include "net/addr.h"
#include "util/cert.h"
#include "util/trim.h"

namespace tq::conf::roles {

namespace {

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Cloud Foundry's description of the application: its id and public host.
struct CfApplication {
    std::string id;
    std::string firstUri;
};

CfApplication parseVcap(const std::string& text) {
    auto j = nlohmann::json::parse(text);  // a syntax error keeps the reader's text
    if (!j.is_object()) Fail("VCAP_APPLICATION is not a JSON object.");
    auto id = j.find("application_id");
    if (id == j.end() || !id->is_string()) Fail("VCAP_APPLICATION holds no application_id text.");
    auto uris = j.find("application_uris");
    if (uris == j.end() || !uris->is_array() || uris->empty() || !(*uris)[0].is_string())
        Fail("VCAP_APPLICATION holds no application_uris list starting with a text.");
    return {id->get<std::string>(), (*uris)[0].get<std::string>()};
}

}  // namespace

void Fail(const std::string& message) { throw std::runtime_error(message); }

std::string Required(const SettingsMap& m, const std::string& key, const char* message) {
    auto v = GetText(m, key);
    if (v.empty()) Fail(message);
    return v;
}

std::string PortRequired(const SettingsMap& m, const std::string& key, const char* message) {
    auto v = GetText(m, key);
    if (v == "0") Fail(message);
    return v;
}

void CheckPorts(const SettingsMap& m, const std::string& key, bool list) {
    const std::string text = GetText(m, key);
    if (text.empty()) return;
    const std::vector<std::string> items = list ? util::CommaItems(text) : std::vector<std::string>{text};
    for (const auto& item : items) {
        try {
            net::parsePort(item);
        } catch (const std::invalid_argument& e) {
            Fail(std::string(e.what()) + " in -" + m.at(key)->flag + ": a port is a number from 0 to 65535.");
        }
    }
}

void CertificateRequired(const SettingsMap& m, const char* message) {
    const std::string text = Required(m, "_pb", message);
    try {
        util::Cert().LoadPublicCrt(text);
    } catch (const std::exception& e) {
        Fail(std::string("invalid certificate in -pbk: ") + e.what());
    }
}

void ExpectRole(const Config& c, const char* role, const char* message) {
    if (c.ClientType != role) Fail(message);
}

void SetReferenceID(Config& c) {
    std::string ref = envText("INSTANCE_INDEX");
    if (ref.empty()) ref = envText("CF_INSTANCE_INDEX");
    c.ReferenceID = ref.empty() ? std::string(1, '0') : ref;
}

void SetGatewayIdentity(Config& c, const SettingsMap& m, const char* noHostMessage) {
    if (auto vcap = envText("VCAP_APPLICATION"); !vcap.empty()) {
        auto app = parseVcap(vcap);
        c.GatewayID = app.id;
        c.GatewayHost = util::Url::Parse("https://" + app.firstUri);
    } else {
        c.GatewayID = c.Zone;
        c.GatewayHost = util::Url::Parse(Required(m, "_gh", noHostMessage));
    }
    SetReferenceID(c);
}

void RequireClientCredentials(const Config& c) {
    if (c.ClientId.empty()) Fail("no client id is set.");
    if (c.ClientSecret.empty()) Fail("no client secret is set");
}

void RefreshSetup(const ConfigPtr& c, const SettingsMap& m) {
    int64_t duration = 0;
    if (const SettingValue* v = Lookup(m, "_du")) {
        if (!std::holds_alternative<int64_t>(*v)) Fail("incompatible flag (duration) type. want integer.");
        duration = std::get<int64_t>(*v);
    }
    if (duration <= 0) return;
    RequireClientCredentials(*c);
    AutoRefresh(c, m);
}

}  // namespace tq::conf::roles
