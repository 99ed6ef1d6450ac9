/*
 * Tests how the start functions of five agent roles turn a settings map into a Config or refuse it
 * with an exact message. A typical test takes defaults(), overwrites entries with set(), makes a
 * Config with record() and runs the role's function through failure(), which turns an exception
 * into text. roleCases() pairs each role with its required settings in checking order, and later
 * tests reuse its rows as valid input. Other tests call the identity helpers or the refresh text
 * directly. Environment variables are shared by the whole process, so the fixture clears them
 * around each of its tests.
 */
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf/role_settings.h"
#include "conf/role_settings_steps.h"
#include "unit/conf/service_stub.h"
#include "unit/util/pki_fixture.h"

namespace tq::conf {
namespace {

using Init = void (*)(const ConfigPtr&, const SettingsMap&);

// The defaults of the settings read here, as the command line leaves them.
SettingsMap defaults() {
    SettingsMap m;
    // The map key and the flag name are separate names for one setting: key "_gh" carries flag
    // "hst".
    auto put = [&](const std::string& key, const std::string& flag, SettingValue v) {
        m[key] = std::make_shared<Setting>(Setting{flag, std::move(v)});
    };
    // These settings start as empty text, which the role checks treat as missing, so untouched
    // defaults never satisfy a role.
    for (auto [k, f] : std::vector<std::pair<const char*, const char*>>{
             {"_fu", "fup"}, {"_fd", "fdw"}, {"_ts", "tid"}, {"_gh", "hst"}, {"_sh", "sst"}, {"_ps", "pks"},
             {"_pb", "pbk"}, {"_rh", "rht"}, {"_id", "aid"}, {"_ci", "cid"}, {"_cs", "csc"}, {"_oa", "oa2"},
             {"_zn", "zon"}, {"_hc", "hca"}, {"_gp", "grp"}})
        put(k, f, std::string());
    // Ports are held as text. "7990" counts as given, so a test that wants a missing local port
    // must write an empty string over it, whereas "0" in _rp already counts as missing.
    put("_lp", "lpt", std::string("7990"));
    put("_gt", "gpt", std::string("7990"));
    put("_rp", "rpt", std::string("0"));
    // The type matters as well as the value: a duration held as text is refused, so it is stored
    // as int64_t and the switches as bool.
    put("_du", "dur", int64_t{0});
    put("_vn", "vln", false);
    put("_sc", "shc", false);
    return m;
}

// Puts a new Setting in the entry instead of changing the old one, so another map that shares the
// old pointer keeps its value. The flag is carried over from the existing entry; a key not yet in
// the map serves as its own flag.
void set(SettingsMap& m, const std::string& key, SettingValue v) {
    // Since C++17 the right side of an assignment is evaluated before the left, so count() runs
    // before m[key] can insert an entry. In the other order a new key would be found with a null
    // pointer, which would then be dereferenced.
    m[key] = std::make_shared<Setting>(Setting{m.count(key) ? m[key]->flag : key, std::move(v)});
}

// Starts with DEFAULT_DURATION so that a test can tell whether a role function changed the
// duration. The role given must fit the function under test, which refuses a record of a wrong
// role.
ConfigPtr record(const std::string& role) {
    auto c = std::make_shared<Config>();
    c->ClientType = role;
    c->Duration = DEFAULT_DURATION;
    return c;
}

// An empty result means that init returned normally. The record is shared with the caller, who can
// still inspect what init left in it after a failure. An exception not derived from std::exception
// is not caught here.
std::string failure(Init init, const ConfigPtr& c, const SettingsMap& m) {
    try {
        init(c, m);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class RoleSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // VCAP_APPLICATION switches the gateway identity to the Cloud Foundry path, and the two
        // index variables decide the reference id. A value inherited from the shell or from an
        // earlier test would change the results.
        for (auto v : {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "INSTANCE_INDEX"}) unsetenv(v);
        testing::Ready();  // the trusted root the gateway roles and the server agent require
    }
    // Clearing again afterwards keeps variables set by one test away from later suites in the same
    // process, even when an assertion has failed.
    void TearDown() override { SetUp(); }
};

// One check of a role: the setting, a value that passes and the message
// when it is left at its unset value.
struct Check {
    // These are plain pointers, so the texts must outlive the table: they are literals, a constant
    // or the static string in agentCert().
    const char* key;
    const char* value;
    const char* message;
};

struct RoleCase {
    const char* role;
    Init init;
    std::vector<Check> checks;  // in the order the role checks them
};

// The test PKI's agent certificate, as -pbk takes it.
const char* agentCert() {
    // The static keeps the text alive after the return; the pointers stored in the table would
    // dangle with a local string.
    static const std::string cert = test::TestPki().b64("agent.crt");
    return cert.c_str();
}

// A closed local port: the first usage report is refused at once.
constexpr const char* kDeadService = "http://127.0.0.1:1";

// Both orders in this table matter. Within a role, the rows follow the order of that role's
// checks, which the first test proves. Among the roles, client must stay at index 0 and server at
// index 1, because other tests pick them by position.
std::vector<RoleCase> roleCases() {
    return {
        {"client", InitClientConfig,
         {{"_gp", "g1", "group id is required in client mode."},
          {"_gh", "wss://gw.example:8989", "gateway info is required."},
          {"_id", "c1", "agent id is required."},
          {"_lp", "7000", "Local port is not present."},
          {"_ts", "s1", "Target Server Id is required."},
          {"_pb", agentCert(), "certificate is required in client mode."},
          {"_ps", "key", "missing private key in client mode."}}},
        {"server", InitServerConfig,
         {{"_gh", "wss://gw.example:8989", "Gateway info is required."},
          {"_gp", "g1", "group id is required in server mode."},
          {"_id", "s1", "agent id is required."},
          {"_zn", "z1", "Zone Id's required in the server mode."},
          {"_pb", agentCert(), "certificate is required in server mode."},
          {"_ps", "key", "missing private key in server mode."},
          {"_rh", "127.0.0.1", "Resource Host is required."},
          {"_rp", "22", "Resource Port is required."}}},
        {"gateway", InitGatewayConfig,
         {{"_zn", "z1", "Zone Id's required in the gateway mode."},
          {"_sh", kDeadService, "Service URL's required in the gateway mode."},
          {"_lp", "7000", "Local port is not present."},
          {"_gh", "wss://gw.example:8989", "gateway host (-hst) is required for non-Cloud Foundry deployments."}}},
        {"gw:client", InitGWClientConfig,
         {{"_zn", "z1", "Zone Id's required in the gw:client fuse-mode."},
          {"_gp", "g1", "group id is required."},
          {"_id", "c1", "agent id is required."},
          {"_ts", "s1", "Target Server Id is required."},
          {"_sh", kDeadService, "Service URL's required in the gw:client fuse mode."},
          {"_lp", "7000", "Local port is not present."},
          {"_gt", "8000", "Gateway Port(s) is required in gw:client fuse-mode."},
          {"_pb", agentCert(), "certificate is required in gw:client mode."},
          {"_ps", "key", "missing private key in gw:client mode."},
          {"_gh", "wss://gw.example:8989", "gateway host (-hst) is required for none-Cloud Foundry deployments."}}},
        {"gw:server", InitGWServerConfig,
         {{"_id", "s1", "agent id is required."},
          {"_zn", "z1", "Zone Id's required in the gw:server fuse-mode."},
          {"_gp", "g1", "group id is required."},
          {"_sh", kDeadService, "Service URL's required in the gw:server fuse mode."},
          {"_gt", "8000", "Gateway Port(s) is required in gw:server fuse-mode."},
          {"_rh", "127.0.0.1", "Resource Host is required."},
          {"_rp", "22", "Resource Port is required."},
          {"_pb", agentCert(), "certificate is required in gw:server mode."},
          {"_ps", "key", "missing private key in gw:server mode."},
          {"_gh", "wss://gw.example:8989", "gateway host (-hst) is required for none-Cloud Foundry deployments."}}},
    };
}

// The prefix test covers "gw:client" and "gw:server"; "gateway" starts with "ga" and needs its own
// comparison. These roles end their start with a usage report, so they become valid only with a
// service that grants it.
bool isGatewayRole(const std::string& role) { return role.rfind("gw", 0) == 0 || role == "gateway"; }

// Each check is met by every setting before it and by none after it; its
// message must be the one given, which also proves the order.
TEST_F(RoleSettings, FirstMissingSettingGivesItsMessageInOrder) {
    for (const auto& rc : roleCases()) {
        for (size_t i = 0; i < rc.checks.size(); ++i) {
            // Settings before i get a passing value; i and those after it are unset. For the
            // client with i = 2, _gp and _gh are given while _id, _lp, _ts, _pb and _ps are
            // missing. A role that checked _lp before _id would then give the message for the
            // local port.
            auto m = defaults();
            for (size_t k = 0; k < rc.checks.size(); ++k) {
                // The resource and gateway ports count as missing at "0", the other settings at
                // empty text. Writing the unset value explicitly is needed for _lp, whose default
                // "7990" would pass its check.
                const char* unset = std::string(rc.checks[k].key) == "_rp" || std::string(rc.checks[k].key) == "_gt" ? "0" : "";
                set(m, rc.checks[k].key, std::string(k < i ? rc.checks[k].value : unset));
            }
            // A new record for each run keeps fields filled by an earlier attempt out of the next
            // one.
            auto c = record(rc.role);
            EXPECT_EQ(failure(rc.init, c, m), rc.checks[i].message) << rc.role << " check " << i;
            EXPECT_FALSE(c->IsValidSettings());
        }
        // Everything given: the agents are valid; the gateway roles stop at
        // the refused first usage report and stay invalid.
        auto m = defaults();
        for (const auto& ch : rc.checks) set(m, ch.key, std::string(ch.value));
        auto c = record(rc.role);
        auto msg = failure(rc.init, c, m);
        if (isGatewayRole(rc.role)) {
            // rfind with position 0 is a prefix test. The text after "cause: " comes from the
            // refused connection and is left open. Reaching this message shows that the settings
            // checks come before the report.
            EXPECT_EQ(msg.rfind("usage is not granted by the service. cause: ", 0), 0u) << rc.role << ": " << msg;
            EXPECT_FALSE(c->IsValidSettings());
        } else {
            EXPECT_EQ(msg, "") << rc.role;
            EXPECT_TRUE(c->IsValidSettings());
        }
    }
}

// A -pbk that does not load is a start failure naming the flag, in each
// role that requires it, before anything is asked of the service.
TEST_F(RoleSettings, CertificateMustLoadAndVerify) {
    const auto& pki = test::TestPki();
    // The rows fail at successive steps: Base64 decoding, PEM parsing, then verification against
    // the trusted root. Where a reason ends in a space, the detail after it is not compared.
    struct Case {
        std::string pbk, reason;
    } cases[] = {
        {"no-cert", "illegal base64 data at input byte "},
        {"bm8gY2VydGlmaWNhdGU=", "failed to parse PEM block containing the cert der."},
        {pki.b64("stranger.crt"), "failed to verify the CA: "},
        {pki.b64("expired.crt"), "failed to verify the CA: certificate has expired"},
        {pki.b64("agent2.crt"), "failed to verify the CA: "},
    };
    for (const auto& rc : roleCases()) {
        if (rc.role == std::string("gateway")) continue;  // takes no certificate
        for (const auto& tc : cases) {
            auto m = defaults();
            // The role's rows include a good _pb, so the bad certificate has to be set after this
            // loop or it would be overwritten.
            for (const auto& ch : rc.checks) set(m, ch.key, std::string(ch.value));
            set(m, "_pb", tc.pbk);
            auto c = record(rc.role);
            const std::string got = failure(rc.init, c, m);
            // In the gw roles the service address is a closed port. Getting the certificate
            // message and not the usage message shows that the certificate is checked first.
            EXPECT_EQ(got.rfind("invalid certificate in -pbk: " + tc.reason, 0), 0u) << rc.role << ": " << got;
            EXPECT_FALSE(c->IsValidSettings());
        }
    }
}

TEST_F(RoleSettings, WrongRoleIsRefused) {
    // The defaults lack required settings too, so getting the mode message shows that the role is
    // compared before any setting. The fused gw roles word the refusal differently from the other
    // three.
    struct {
        Init init;
        const char* message;
    } cases[] = {{InitClientConfig, "ambiguous agent mode."},
                 {InitServerConfig, "ambiguous agent mode."},
                 {InitGatewayConfig, "ambiguous agent mode."},
                 {InitGWClientConfig, "invalid agent mode."},
                 {InitGWServerConfig, "invalid agent mode."}};
    for (const auto& tc : cases) EXPECT_EQ(failure(tc.init, record("agent"), defaults()), tc.message);
}

SettingsMap validClient() {
    auto m = defaults();
    auto cases = roleCases();
    // Index 0 is the client's entry in roleCases(). The values are copied into strings, so the map
    // does not depend on the local table.
    for (const auto& ch : cases[0].checks) set(m, ch.key, std::string(ch.value));
    return m;
}

TEST_F(RoleSettings, ClientRefreshAndHealthCredentials) {
    // The duration rows add one credential at a time, so each reports the next one missing: client
    // id, then secret, then provisioner. The vlan row fails because _rp still has its default "0".
    // Zero and negative durations are accepted and mean no auto-refresh.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, SettingValue>> extra;
        bool healthAuth;
        const char* message;
    } cases[] = {
        {"duration without client id", {{"_du", int64_t{3600}}}, false, "no client id is set."},
        {"duration without secret", {{"_du", int64_t{3600}}, {"_ci", std::string("id")}}, false, "no client secret is set"},
        {"duration without provisioner",
         {{"_du", int64_t{3600}}, {"_ci", std::string("id")}, {"_cs", std::string("sec")}},
         false,
         "no oauth provisioner is specified."},
        {"duration as text", {{"_du", std::string("3600")}}, false, "incompatible flag (duration) type. want integer."},
        {"health auth without secret", {{"_ci", std::string("id")}}, true, "no client secret is set"},
        {"health auth without id", {}, true, "no client id is set."},
        {"vlan without ports", {{"_vn", true}}, false, "VLAN Resource Port list is required."},
        {"zero duration", {{"_du", int64_t{0}}}, false, ""},
        {"negative duration", {{"_du", int64_t{-5}}}, false, ""},
    };
    for (const auto& tc : cases) {
        auto m = validClient();
        // The extras go on top of a complete client, so a failure can come only from them or from
        // healthAuth.
        for (const auto& [k, v] : tc.extra) set(m, k, v);
        auto c = record("client");
        c->HealthAuth = tc.healthAuth;
        EXPECT_EQ(failure(InitClientConfig, c, m), tc.message) << tc.name;
        if (std::string(tc.message).empty()) {
            // Only accepted rows are checked here: a duration of 0 or -5 is not copied, and the
            // record keeps the default it was made with.
            EXPECT_EQ(c->Duration, DEFAULT_DURATION) << tc.name;
        }
    }
}

TEST_F(RoleSettings, ClientCopiesItsSettings) {
    auto m = validClient();
    set(m, "_vn", true);
    set(m, "_rp", std::string("7001,7002"));
    set(m, "_hc", std::string("9000"));
    set(m, "_fu", std::string("a.txt:b.txt"));
    auto c = record("client");
    // Called without failure(), so an unexpected exception fails the test with its own text.
    InitClientConfig(c, m);
    EXPECT_TRUE(c->VLAN);
    EXPECT_EQ(c->ResourcePorts, "7001,7002");
    EXPECT_EQ(c->GatewayHost.Host, "gw.example:8989");
    EXPECT_EQ(c->GatewayHost.Scheme, "wss");
    EXPECT_EQ(c->HealthPort, "9000");
    EXPECT_EQ(c->FileToUpload, "a.txt:b.txt");
    EXPECT_EQ(c->LocalPort, "7000");
}

TEST_F(RoleSettings, ServerWithVlanNeedsNoResource) {
    auto m = defaults();
    auto cases = roleCases();
    // Index 1 is the server's entry. The resource host and port it sets are then put back to their
    // unset values, which would stop a server without VLAN at "Resource Host is required."
    for (const auto& ch : cases[1].checks) set(m, ch.key, std::string(ch.value));
    set(m, "_rh", std::string());
    set(m, "_rp", std::string("0"));
    set(m, "_vn", true);
    auto c = record("server");
    InitServerConfig(c, m);
    EXPECT_TRUE(c->VLAN);
    EXPECT_TRUE(c->IsValidSettings());
}

TEST_F(RoleSettings, PortCountsAsMissingOnlyWhenExactlyZero) {
    auto m = defaults();
    auto cases = roleCases();
    // "00" is the same number as "0" but not the same text. The check compares text, so "00" is
    // accepted and copied unchanged.
    for (const auto& ch : cases[1].checks) set(m, ch.key, std::string(ch.value));
    set(m, "_rp", std::string("00"));
    auto c = record("server");
    InitServerConfig(c, m);
    EXPECT_EQ(c->ResourcePorts, "00");
}

TEST_F(RoleSettings, ReferenceIdFromInstanceVariables) {
    // INSTANCE_INDEX wins over CF_INSTANCE_INDEX, as the row with "2" and "5" gives "5". A
    // variable that is set but empty counts as absent, so the last row falls back to "0".
    struct {
        const char* cf;
        const char* inst;
        const char* want;
    } cases[] = {{nullptr, nullptr, "0"}, {"2", nullptr, "2"}, {nullptr, "5", "5"}, {"2", "5", "5"}, {"", "", "0"}};
    for (const auto& tc : cases) {
        // Clears what the previous row set; otherwise the row with only INSTANCE_INDEX would run
        // with CF_INSTANCE_INDEX still at "2".
        SetUp();
        if (tc.cf) setenv("CF_INSTANCE_INDEX", tc.cf, 1);
        if (tc.inst) setenv("INSTANCE_INDEX", tc.inst, 1);
        Config c;
        roles::SetReferenceID(c);
        EXPECT_EQ(c.ReferenceID, tc.want) << (tc.cf ? tc.cf : "-") << "/" << (tc.inst ? tc.inst : "-");
    }
}

TEST_F(RoleSettings, CloudFoundryIdentityReplacesHostSetting) {
    // The application id becomes the gateway id in place of the zone, and the first of the uris
    // becomes the host, with scheme https. The _gh value below is valid on purpose, to show that
    // it is not used.
    setenv("VCAP_APPLICATION", R"({"application_id":"a1","application_uris":["h1","h2"],"name":"x"})", 1);
    setenv("CF_INSTANCE_INDEX", "3", 1);
    auto m = defaults();
    set(m, "_gh", std::string("wss://ignored:1"));
    Config c;
    c.Zone = "z1";
    roles::SetGatewayIdentity(c, m, "unused");
    EXPECT_EQ(c.GatewayID, "a1");
    EXPECT_EQ(c.GatewayHost.Scheme, "https");
    EXPECT_EQ(c.GatewayHost.Host, "h1");
    EXPECT_EQ(c.ReferenceID, "3");
}

TEST_F(RoleSettings, WithoutCloudFoundryZoneIsTheGatewayId) {
    // With VCAP_APPLICATION cleared by the fixture, the host comes from _gh and the zone stands in
    // as gateway id. No instance variable is set either, hence reference id "0".
    auto m = defaults();
    set(m, "_gh", std::string("https://gw.example"));
    Config c;
    c.Zone = "z1";
    roles::SetGatewayIdentity(c, m, "unused");
    EXPECT_EQ(c.GatewayID, "z1");
    EXPECT_EQ(c.GatewayHost.Host, "gw.example");
    EXPECT_EQ(c.ReferenceID, "0");
}

TEST_F(RoleSettings, MalformedCloudFoundryDescriptionFails) {
    // After the two rows that are not a JSON object, application_id is tested before
    // application_uris. Both a missing member and one of the wrong type, such as the number 7 for
    // the id, give the same message.
    struct {
        const char* vcap;
        const char* message;  // empty: the JSON reader's own text
    } cases[] = {
        {"{not json", ""},
        {"[1,2]", "VCAP_APPLICATION is not a JSON object."},
        {R"({"application_uris":["h1"]})", "VCAP_APPLICATION holds no application_id text."},
        {R"({"application_id":7,"application_uris":["h1"]})", "VCAP_APPLICATION holds no application_id text."},
        {R"({"application_id":"a1"})", "VCAP_APPLICATION holds no application_uris list starting with a text."},
        {R"({"application_id":"a1","application_uris":[]})",
         "VCAP_APPLICATION holds no application_uris list starting with a text."},
        {R"({"application_id":"a1","application_uris":[5]})",
         "VCAP_APPLICATION holds no application_uris list starting with a text."},
    };
    for (const auto& tc : cases) {
        setenv("VCAP_APPLICATION", tc.vcap, 1);
        Config c;
        // The marker stays in place only if nothing is thrown, so rows without a fixed message can
        // still prove that some exception came.
        std::string got = "<none>";
        try {
            roles::SetGatewayIdentity(c, defaults(), "unused");
        } catch (const std::exception& e) {
            got = e.what();
        }
        if (*tc.message)
            EXPECT_EQ(got, tc.message) << tc.vcap;
        else
            EXPECT_NE(got, "<none>") << tc.vcap;
    }
}

TEST_F(RoleSettings, AutoRefreshFetchesTheFirstToken) {
    testing::Ready();
    struct Case {
        int status;
        const char* body;
        const char* message;  // empty: accepted
    } cases[] = {
        {200, R"({"access_token":"t-91","expires_in":7200})", ""},
        {500, "down", "no token came from the oauth provisioner."},
    };
    for (const auto& k : cases) {
        // Each row gets its own stub, which must exist before the map is filled because its
        // address goes into _oa.
        testing::ServiceStub stub;
        stub.answer("/oauth/token", k.status, k.body);
        auto m = validClient();
        set(m, "_du", int64_t{3600});
        set(m, "_ci", std::string("cid"));
        set(m, "_cs", std::string("csc"));
        set(m, "_oa", stub.url() + "/oauth/token");
        auto c = record("client");
        std::string msg;
        auto log = testing::Captured([&] { msg = failure(InitClientConfig, c, m); });
        EXPECT_EQ(msg, k.message);
        // The duration is stored before the token is fetched, so it is 3600 even in the row where
        // the fetch fails.
        EXPECT_EQ(c->Duration, 3600);
        EXPECT_NE(log.find("refresh duration is specified. Token auto-refresh is set."), std::string::npos);
        EXPECT_NE(log.find("Fetching new token.."), std::string::npos);
        // A row with a message is a failed fetch, which has no token or lifetime to check.
        if (*k.message) continue;
        EXPECT_EQ(c->OAuthToken(), "t-91");
        // The lifetime comes from the answer and the next refresh from the setting: 7200 / 60 =
        // 120 minutes and 3600 / 60 = 60 minutes.
        EXPECT_NE(log.find("expired in 120 minutes. Approx. 60 minutes"), std::string::npos) << log;
        EXPECT_EQ(log.find("t-91"), std::string::npos) << "the token must not be logged";
    }
}

TEST_F(RoleSettings, GatewayRolesStartOnlyWhenTheServiceGrantsUsage) {
    const auto& pki = testing::Ready();
    struct Case {
        const char* verdict;
        bool valid;
    } verdicts[] = {{"TQ_GRANT", true}, {"TQ_UNAUTH", false}};
    auto cases = roleCases();
    for (const auto& rc : cases) {
        if (!isGatewayRole(rc.role)) continue;
        for (const auto& v : verdicts) {
            // The service certificate must be served as well, since the usage report carries a
            // handshake sealed with it.
            testing::ServiceStub stub;
            stub.answer("/certs/service", 200, pki.file("service.crt"));
            stub.answer("/reports/usage", 200, std::string(R"({"status":")") + v.verdict + "\"}");
            auto m = defaults();
            // The rows put the closed port into _sh, so the stub's address has to be written after
            // them.
            for (const auto& ch : rc.checks) set(m, ch.key, std::string(ch.value));
            set(m, "_sh", stub.url());
            auto c = record(rc.role);
            std::string msg;
            auto log = testing::Captured([&] { msg = failure(rc.init, c, m); });
            EXPECT_EQ(c->IsValidSettings(), v.valid) << rc.role << " " << v.verdict;
            EXPECT_EQ(msg, v.valid ? "" : "usage is not granted by the service. cause: the service did not grant the "
                                          "usage report; its status is \"TQ_UNAUTH\"");
            EXPECT_NE(log.find("instantiate usage.."), std::string::npos);
            // Start-up sends exactly one report, whether it is granted or not; a refusal is not
            // retried.
            EXPECT_EQ(stub.hits("/reports/usage"), 1);
            EXPECT_EQ(c->GatewayID, "z1");
            // The fused roles log the ready line only after a grant. The plain gateway role is
            // left out of this check.
            if (rc.role != std::string("gateway")) {
                EXPECT_EQ(log.find("ready the usage.") != std::string::npos, v.valid);
            }
        }
    }
}

TEST(TokenRefreshedText, WholeMinutes) {
    EXPECT_EQ(TokenRefreshedText(7200, 3600),
              "Token refreshed. The token will be expired in 120 minutes. Approx. 60 minutes to the next auto-refresh.");
    // Seconds are cut down to whole minutes, not rounded: 119 / 60 gives 1 and 59 / 60 gives 0.
    EXPECT_EQ(TokenRefreshedText(119, 59),
              "Token refreshed. The token will be expired in 1 minutes. Approx. 0 minutes to the next auto-refresh.");
}

}  // namespace
}  // namespace tq::conf
