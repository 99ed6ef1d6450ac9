// Role settings through the real binary: the first missing or malformed
// setting of a role ends the start with its message on the exception line
// and status 1; standard error tells it too and ends naming the setting.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/process.h"
#include "unit/conf/service_stub.h"
#include "unit/util/pki_fixture.h"

namespace tq::test {
namespace {

constexpr const char* kException = " [TQ Agent] main pacakge exception: ";
// A closed local port: a gateway role's first usage report is refused at once.
constexpr const char* kDeadService = "http://127.0.0.1:1";

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;              // on the exception line
    std::vector<std::string> logged;  // log texts that must appear before it
    std::string setting;              // named by standard error's last line
    bool whole = true;                // the message is the whole failure, not its start
};

// The test PKI's agent certificate, as -pbk takes it (the PKI also gives
// the processes their trusted root).
std::string agentCert() { return TestPki().b64("agent.crt"); }

std::vector<std::string> gatewayArgs(const std::string& mode) {
    if (mode == "gateway") return {"-mod", "gateway", "-zon", "z1", "-sst", kDeadService, "-lpt", "7000"};
    return {"-mod", "gw:client", "-zon", "z1", "-grp", "g1", "-aid", "c1", "-tid", "s1", "-sst", kDeadService,
            "-pbk", agentCert(), "-pks", "key", "-gpt", "8000"};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::vector<std::string> client() {
    return {"-mod", "client", "-grp", "g1", "-hst", "ws://127.0.0.1:1", "-aid", "c1",
            "-lpt", "7000", "-tid", "s1", "-pbk", agentCert(), "-pks", "key"};
}
std::vector<std::string> server() {
    return {"-mod", "server", "-hst", "ws://127.0.0.1:1", "-grp", "g1", "-aid", "s1", "-zon", "z1", "-pbk", agentCert(),
            "-pks", "key"};
}
const char* kVcap = R"({"application_id":"a1","application_uris":["gw.apps.example"]})";

TEST(RoleSettingsProcess, MessagesReachTheExceptionLine) {
    const std::string root = conf::testing::Ready().dir + "/root.crt";
    const std::string unreachable = "usage is not granted by the service. cause: the service could not be reached: "
                                    "Get \"http://127.0.0.1:1/certs/service\": ";
    const std::vector<Case> cases = {
        {"gateway without host or Cloud Foundry", gatewayArgs("gateway"), {},
         "gateway host (-hst) is required for non-Cloud Foundry deployments.", {"[Rev: "}, "-hst"},
        {"gw:client without host or Cloud Foundry", gatewayArgs("gw:client"), {},
         "gateway host (-hst) is required for none-Cloud Foundry deployments.", {}, "-hst"},
        {"gateway identity from Cloud Foundry", gatewayArgs("gateway"),
         {{"VCAP_APPLICATION", kVcap}, {"TQ_ROOT_CERT_FILE", root}}, unreachable, {"[Id: a1]", "[instantiate usage..]"},
         "-sst", false},
        {"instance index wins over the Cloud Foundry index", gatewayArgs("gw:client"),
         {{"VCAP_APPLICATION", kVcap}, {"CF_INSTANCE_INDEX", "2"}, {"INSTANCE_INDEX", "5"}, {"TQ_ROOT_CERT_FILE", root}},
         unreachable, {"[c.GatewayID: a1]", "[c.ReferenceID: 5]"}, "-sst", false},
        {"Cloud Foundry index alone", gatewayArgs("gw:client"),
         {{"VCAP_APPLICATION", kVcap}, {"CF_INSTANCE_INDEX", "2"}, {"TQ_ROOT_CERT_FILE", root}}, unreachable,
         {"[c.ReferenceID: 2]"}, "-sst", false},
        // Roles that check certificates do not start without a trusted root.
        {"gateway without a trusted root", gatewayArgs("gateway"), {{"VCAP_APPLICATION", kVcap}, {"TQ_ROOT_CERT_FILE", ""}},
         "a trusted root certificate is required in gateway mode: no trusted root is configured; set "
         "TQ_ROOT_CERT_FILE to the root's PEM file",
         {"[Id: a1]"}, "TQ_ROOT_CERT_FILE"},
        {"server with an unreadable root", with(server(), {"-rht", "127.0.0.1", "-rpt", "5432"}),
         {{"TQ_ROOT_CERT_FILE", "/nonexistent/root.crt"}},
         "a trusted root certificate is required in server mode: TQ_ROOT_CERT_FILE names /nonexistent/root.crt, "
         "which cannot be read: No such file or directory",
         {}, "TQ_ROOT_CERT_FILE"},
        {"client vlan without ports", with(client(), {"-vln"}), {}, "VLAN Resource Port list is required.", {}, "-rpt"},
        {"client refresh without client id", with(client(), {"-dur", "3600"}), {}, "no client id is set.", {}, "-cid"},
        {"client health auth without secret", with(client(), {"-shc", "-cid", "id"}), {}, "no client secret is set", {},
         "-csc"},
        {"server without resource port", with(server(), {"-rht", "127.0.0.1"}), {}, "Resource Port is required.", {},
         "-rpt"},
        // With VLAN the resource is not needed: the start gets as far as the refresh set-up.
        {"server vlan needs no resource", with(server(), {"-vln", "-dur", "3600"}), {{"TQ_ROOT_CERT_FILE", root}},
         "no client id is set.", {}, "-cid"},
        // A port text that is no port number ends the start before anything binds or dials.
        {"client local port too large", with(client(), {"-lpt", "70000"}), {},
         "invalid port \"70000\" in -lpt: a port is a number from 0 to 65535.", {}, "-lpt"},
        {"client vlan port list", with(client(), {"-vln", "-rpt", "8001, 8002,99999"}), {},
         "invalid port \"99999\" in -rpt: a port is a number from 0 to 65535.", {}, "-rpt"},
        {"client health port", with(client(), {"-hca", "-1"}), {},
         "invalid port \"-1\" in -hca: a port is a number from 0 to 65535.", {}, "-hca"},
        {"server resource port", with(server(), {"-rht", "127.0.0.1", "-rpt", "65536"}), {},
         "invalid port \"65536\" in -rpt: a port is a number from 0 to 65535.", {}, "-rpt"},
        {"gateway port", with(gatewayArgs("gateway"), {"-gpt", "7990x"}), {},
         "invalid port \"7990x\" in -gpt: a port is a number from 0 to 65535.", {}, "-gpt"},
        // A certificate that does not load ends the start before the service is asked.
        {"client certificate not a certificate", with(client(), {"-pbk", "cert"}), {},
         "invalid certificate in -pbk: failed to parse PEM block containing the cert der.", {}, "-pbk"},
        {"server certificate not base64", with(server(), {"-rht", "127.0.0.1", "-rpt", "22", "-pbk", "no-cert"}), {},
         "invalid certificate in -pbk: illegal base64 data at input byte 2", {}, "-pbk"},
        {"gw:client certificate of another root", with(gatewayArgs("gw:client"), {"-pbk", TestPki().b64("stranger.crt")}),
         {}, "invalid certificate in -pbk: failed to verify the CA: self-signed certificate", {}, "-pbk"},
        {"gw:client gateway port", with(gatewayArgs("gw:client"), {"-gpt", " 8000"}), {},
         "invalid port \" 8000\" in -gpt: a port is a number from 0 to 65535.", {}, "-gpt"},
        // A gateway address without a scheme says what form is expected.
        {"client gateway address without a scheme", with(client(), {"-hst", "127.0.0.1:8989"}), {},
         "-hst \"127.0.0.1:8989\" has no scheme: the expected form is wss://<host>[:<port>][/<path>] (or ws://, "
         "https://, http://).",
         {}, "-hst"},
    };
    auto home = MakeTempDir("role-settings");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = c.args;
        o.env = c.env;
        o.env.emplace_back("HOME", home);
        for (std::string v : {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "INSTANCE_INDEX"}) {
            bool given = false;
            for (const auto& [k, _] : c.env) given |= k == v;
            if (!given) o.unsetEnv.push_back(v);
        }
        // The processes trust the test PKI's root unless a case takes it away (an empty value).
        if (std::erase_if(o.env, [](const auto& kv) { return kv.first == "TQ_ROOT_CERT_FILE" && kv.second.empty(); }))
            o.unsetEnv.push_back("TQ_ROOT_CERT_FILE");
        auto r = RunProcess(o);
        ASSERT_TRUE(r.status.has_value());
        EXPECT_EQ(*r.status, 1);
        const std::string line = kException + c.message + (c.whole ? "\n" : "");
        auto at = r.out.find(line);
        EXPECT_NE(at, std::string::npos) << r.out;
        for (const auto& text : c.logged) EXPECT_LT(r.out.find(text), at) << text << "\n" << r.out;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with(" [TQ Agent] setting at fault: " + c.setting + "\n")) << r.err;
    }
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace tq::test
