/*
 * Checks single settings and derives the gateway's identity for the role operations. Each check
 * reads the settings map, the environment or the record and either returns a usable value or
 * throws; most failures carry the flag or variable to correct. The steps do not all stand alone:
 * the credential check reads fields the caller must have copied from the map, and the gateway
 * identity needs the zone in the record. The one step that reaches the network is RefreshSetup,
 * through AutoRefresh, and only for a positive duration.
 */
#include "conf/role_settings_steps.h"

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "conf/role_settings.h"
#include "conf/setting_failure.h"
#include "net/addr.h"
#include "util/cert.h"
#include "util/root_cert.h"
#include "util/trim.h"

namespace tq::conf::roles {

namespace {

// An unset variable and an empty one look the same to callers. The null test is needed because a
// std::string cannot be built from a null pointer.
std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Cloud Foundry's description of the application: its id and public host.
struct CfApplication {
    std::string id;
    std::string firstUri;
};

// Takes the id and only the first of the public hosts: application_id "a1" with application_uris
// ["one","two"] gives {"a1", "one"}.
CfApplication parseVcap(const std::string& text) {
    auto j = nlohmann::json::parse(text);  // a syntax error keeps the reader's text
    if (!j.is_object()) FailAt("VCAP_APPLICATION is not a JSON object.", "VCAP_APPLICATION");
    auto id = j.find("application_id");
    if (id == j.end() || !id->is_string()) FailAt("VCAP_APPLICATION holds no application_id text.", "VCAP_APPLICATION");
    auto uris = j.find("application_uris");
    // The order of the tests matters: the type and emptiness are settled before element 0 is read.
    if (uris == j.end() || !uris->is_array() || uris->empty() || !(*uris)[0].is_string())
        FailAt("VCAP_APPLICATION holds no application_uris list starting with a text.", "VCAP_APPLICATION");
    return {id->get<std::string>(), (*uris)[0].get<std::string>()};
}

}  // namespace

void Fail(const std::string& message) { throw std::runtime_error(message); }

void FailAt(const std::string& message, const std::string& setting) { throw SettingFailure(message, setting); }

// Turns a key such as "_gh" into the flag the user typed, "-hst". A key that is absent, or whose
// entry is null, is returned as it stands, so building an error text cannot itself fail on it.
std::string FlagOf(const SettingsMap& m, const std::string& key) {
    auto it = m.find(key);
    return it != m.end() && it->second ? "-" + it->second->flag : key;
}

util::Url URLSetting(const SettingsMap& m, const std::string& key, const std::string& text) {
    try {
        return util::Url::Parse(text);
    } catch (const util::UrlError& e) {
        // FailAt never returns, which is why no return statement is needed after the handler.
        FailAt(e.what(), FlagOf(m, key));
    }
}

util::Url GatewayURL(const SettingsMap& m, const std::string& text) {
    // Tested before parsing so that the user sees the expected form: "myhost:8080" stops here
    // because it lacks "://".
    if (text.find("://") == std::string::npos)
        FailAt("-hst \"" + text + "\" has no scheme: the expected form is wss://<host>[:<port>][/<path>] " +
                   "(or ws://, https://, http://).",
               "-hst");
    return URLSetting(m, "_gh", text);
}

void RequireTrustedRoot(const std::string& mode) {
    if (auto problem = util::TrustedRootProblem(); !problem.empty())
        FailAt("a trusted root certificate is required in " + mode + " mode: " + problem, "TQ_ROOT_CERT_FILE");
}

std::string Required(const SettingsMap& m, const std::string& key, const char* message) {
    auto v = GetText(m, key);
    if (v.empty()) FailAt(message, FlagOf(m, key));
    return v;
}

std::string PortRequired(const SettingsMap& m, const std::string& key, const char* message) {
    auto v = GetText(m, key);
    // Only the exact text "0" counts as unset; any other text, even an empty one, is handed back
    // for CheckPorts or the caller to judge.
    if (v == "0") FailAt(message, FlagOf(m, key));
    return v;
}

void CheckPorts(const SettingsMap& m, const std::string& key, bool list) {
    const std::string text = GetText(m, key);
    if (text.empty()) return;
    // Without the list option the whole text is one item, so "80,443" is judged as a single port
    // and refused; with it, 80 and 443 are judged separately.
    const std::vector<std::string> items = list ? util::CommaItems(text) : std::vector<std::string>{text};
    for (const auto& item : items) {
        try {
            net::parsePort(item);
        } catch (const std::invalid_argument& e) {
            FailAt(std::string(e.what()) + " in " + FlagOf(m, key) + ": a port is a number from 0 to 65535.",
                   FlagOf(m, key));
        }
    }
}

void CertificateRequired(const SettingsMap& m, const char* message, const std::string& mode) {
    const std::string text = Required(m, "_pb", message);
    // Done before loading, so a missing root is reported under its own variable and not as a fault
    // in -pbk.
    RequireTrustedRoot(mode);  // the certificate is judged against it
    try {
        // The temporary object is thrown away; the call is made only for the exception it raises
        // when the certificate does not load.
        util::Cert().LoadPublicCrt(text);
    } catch (const std::exception& e) {
        FailAt(std::string("invalid certificate in -pbk: ") + e.what(), "-pbk");
    }
}

void ExpectRole(const Config& c, const char* role, const char* message) {
    if (c.ClientType != role) Fail(message);
}

void SetReferenceID(Config& c) {
    // INSTANCE_INDEX is asked first and wins: with "2" there and "5" in CF_INSTANCE_INDEX the
    // result is "2".
    std::string ref = envText("INSTANCE_INDEX");
    if (ref.empty()) ref = envText("CF_INSTANCE_INDEX");
    c.ReferenceID = ref.empty() ? std::string(1, '0') : ref;
}

// A non-empty VCAP_APPLICATION decides everything: -hst is then not read, so noHostMessage can
// appear only outside Cloud Foundry. The caller must have set c.Zone for that other case.
void SetGatewayIdentity(Config& c, const SettingsMap& m, const char* noHostMessage) {
    if (auto vcap = envText("VCAP_APPLICATION"); !vcap.empty()) {
        auto app = parseVcap(vcap);
        c.GatewayID = app.id;
        // The scheme is added here because the listed host is taken as a bare name; "one" becomes
        // an https address.
        c.GatewayHost = util::Url::Parse("https://" + app.firstUri);
    } else {
        c.GatewayID = c.Zone;
        c.GatewayHost = GatewayURL(m, Required(m, "_gh", noHostMessage));
    }
    SetReferenceID(c);
}

void RequireClientCredentials(const Config& c) {
    if (c.ClientId.empty()) FailAt("no client id is set.", "-cid");
    if (c.ClientSecret.empty()) FailAt("no client secret is set", "-csc");
}

// An absent setting leaves the duration at 0, which means no refresh and no need for credentials.
// A value of another type fails rather than being taken as 0, so a mistyped duration does not
// silently switch refresh off.
void RefreshSetup(const ConfigPtr& c, const SettingsMap& m) {
    int64_t duration = 0;
    if (const SettingValue* v = Lookup(m, "_du")) {
        if (!std::holds_alternative<int64_t>(*v)) FailAt("incompatible flag (duration) type. want integer.", "-dur");
        duration = std::get<int64_t>(*v);
    }
    if (duration <= 0) return;
    // Checked before the fetch, so missing credentials are named as such and not reported as a
    // token that never came.
    RequireClientCredentials(*c);
    AutoRefresh(c, m);
}

}  // namespace tq::conf::roles
