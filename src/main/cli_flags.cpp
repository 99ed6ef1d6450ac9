/*
 * Holds the table that ties each command-line flag to a settings key, a default and a help text,
 * and puts it to two uses. RegisterFlags makes one shared Setting per row and gives it to the
 * parser under the flag name and to the returned map under the settings key, so parsed values show
 * up in the map without copying. CheckSettingTypes compares the values in a settings map with the
 * table's defaults, whose variant alternative stands for the flag's type. The table is built once
 * and stays constant.
 */
#include "main/cli_flags.h"

#include <memory>
#include <stdexcept>

#include "conf/setting_failure.h"

namespace tq::main {

namespace {
using std::string;
// A named std::string, like the string("...") wrappers below, makes the variant hold text. A bare
// literal is a const char*, which older std::variant rules convert to bool rather than to
// std::string.
const string T;  // empty text default

// The alternative a default holds decides how the parser reads the flag and what CheckSettingTypes
// accepts. Port numbers such as "7990" and the minutes of -exp are text; making -lpt an int64_t
// would send it through ParseGoInt, and a text value for it would then fail the type check.
// Settings keys must be unique, because RegisterFlags assigns by key: a repeated one would replace
// the earlier reference and leave that flag's parsed value out of the map. A line break inside a
// help text becomes an indented new line in the usage listing.
std::map<string, FlagEntry> buildTable() {
    return {
        {"fup", {"_fu", T, "Specify a file to upload to the server agent. The form is <local path>:<remote name>."}},
        {"fdw", {"_fd", T, "Specify a file to download from the client agent. The form is <remote name>:<local path>."}},
        {"cfg", {"_cf", T, "Specify the config file to launch the agent."}},
        {"mod", {"_md", string("agent"), "Specify the \nTQ Agent Mode in \"client\", \"server\", or \"gateway\"."}},
        {"ver", {"_v", false, "Show TQ Agent's version."}},
        {"lpt", {"_lp", string("7990"), "Specify the default TQ port#."}},
        {"gpt", {"_gt", string("7990"), "Specify the gateway port# in fuse-mode. (gw:server|gw:client)"}},
        {"apt", {"_ap", string("17990"), "Specify the TQ http endpoint port# if the agent when -api is set."}},
        {"cps", {"_cp", int64_t{0},
                 "Specify the Websocket compression-ratio for agent's inter-communication purpose. E.g. [0-9]. \"0\" is "
                 "no compression whereas \"9\" is the best. \"-1\" indicates system default. \"-2\" is HuffmanOnly. "
                 "See RFC 1951 for more detail."}},
        {"tid", {"_ts", T, "Specify the Target TQ Server Id if the \"client\" mode is set"}},
        {"ins", {"_is", string("0"), "Agent instance ID."}},
        {"hst", {"_gh", T, "Specify the TQ Gateway URI. E.g. wss://gateway.example.com:8989"}},
        {"sst", {"_sh", T, "Specify the TQ Service URI. E.g. https://service.example.com"}},
        {"pth", {"_ph", T, "Specify the directory to the certificate/key."}},
        {"dat", {"_da", T, "Specify the string to be encrypted."}},
        {"sgn", {"_sg", false, "Start a CA x509 Cert-Signing process."}},
        {"enc", {"_ep", false,
                 "Generate a base64 encrypted string with private key (-pks), based on the serialnumber in the given "
                 "cert (-pbk)"}},
        {"dec", {"_dp", false,
                 "Generate a base64 token for bearer authentication with private key (-pks), based on the given "
                 "encrypted string (-dat)."}},
        {"gsg", {"_gs", false,
                 "Generate the signature based on the given private key (-pks), and the message (-dat) to be signed."}},
        {"vsg", {"_vs", false,
                 "Verify the signature based on the validatee's x509 cert, original message (-osg), and the signature "
                 "(-dat), all are base64 encoded. When paired w/ -smp, the function will return the owner id of this "
                 "signature. Optional to evaluate the expiration when -exp is set in minutes as the unit. (default to "
                 "60 min expiration if the -exp is not set)"}},
        {"vfy", {"_vf", false, "Verify the compatibility of the base64 encoded x509 certificate (-pbk)."}},
        {"exp", {"_ex", string("60"), "Evaluate the token expiration in minutes since the token creation."}},
        {"osg", {"_od", T, "The signed message in base64 encoded format."}},
        {"pks", {"_ps", T, "Specify the private key in base64 encoded format to decrypt the token from the agent."}},
        {"rnw", {"_rn", false, "Renew a previous-issued x509 certificate."}},
        {"pvd", {"_pd", false,
                 "Print the decrypted private key with -pks <base64 private pem key>. Its passphrase comes from the "
                 "cache or is asked for."}},
        {"pbk", {"_pb", T, "Base64 encoded certificate string."}},
        {"tlp", {"_pk", T, "Specify the relative path to a TLS key when -tls is set. E.g. ./path/to/key.pem."}},
        {"tlb", {"_pc", T, "Specify the relative path to a TLS cert when -tls is set. E.g. ./path/to/cert.pem."}},
        {"tls", {"_tl", false, "When -tls is set, both tlp (privatekey) tlb (public) are required."}},
        {"rht", {"_rh", T,
                 "Specify the Resource Host if the \"server\" mode is set. E.g. <someip>, <somedomain>. value will be "
                 "discard when TLS is specified."}},
        {"rpt", {"_rp", string("0"), "Specify the Resource Port# if the \"server\" mode is set. E.g. 8989, 38989"}},
        {"aid", {"_id", T,
                 "Specify the agent Id assigned by the TQ Service. You may find it in the Cloud Foundry VCAP_SERVICE"}},
        {"tkn", {"_tk", T,
                 "Specify the OAuth Token. The token may expire depending on your OAuth provisioner. This flag is "
                 "ignored if OAuth2 Auto-Refresh were set."}},
        {"pxy", {"_px", T, "Specify a local Proxy service. E.g. http://proxy.example.com:8080"}},
        {"cid", {"_ci", T, "Specify the client Id to auto-refresh the OAuth2 token."}},
        {"csc", {"_cs", T, "Specify the client secret to auto-refresh the OAuth2 token."}},
        {"oa2", {"_oa", T, "Specify URL of the OAuth2 provisioner. E.g. https://auth.example.com/oauth/token"}},
        {"dur", {"_du", int64_t{0}, "Specify the duration for the next token refresh in seconds. (default 100 years)"}},
        {"wtl", {"_wl", string("0.0.0.0/0,::/0"),
                 "Specify the ip(s) whitelist in the cidr net format. Concatenate ips by comma. E.g. 89.24.9.0/24, "
                 "7.6.0.0/16"}},
        {"bkl", {"_bl", T,
                 "Specify the ip(s) blocklist in the IPv4/IPv6 format. Concatenate ips by comma. E.g. 10.20.30.5, "
                 "2002:4559:1FE2::4559:1FE2"}},
        {"plg", {"_pg", false,
                 "Enable TQ plugin list. This requires the plugins.yml file presented in the agent path."}},
        {"inf", {"_if", false, "The Product Information."}},
        {"dbg", {"_dg", false,
                 "Turn on debug mode. This will introduce more error information. E.g. connection error."}},
        {"zon", {"_zn", T, "Specify the Zone/Service Inst. Id. required in the \"gateway\" mode."}},
        {"hca", {"_hc", T,
                 "Specify a port# to turn on the Healthcheck API. This flag is always on when in the \"gateway mode\" "
                 "with the provisioned local port. Upon provisioned, the api is available at <agent_uri>/health."}},
        {"gen", {"_gc", false, "Generate a x509 certificate request for the usage validation purpose."}},
        {"shc", {"_sc", false, "Health API requires basic authentication for Health APIs."}},
        {"vln", {"_vn", false, "Enable support for TQ VLAN Network."}},
        {"grp", {"_gp", T, "GroupID needed for Agent Client/Server."}},
        {"api", {"_ht", false, "Operate agent in HTTP mode."}},
        {"app", {"_an", string("webui"),
                 "The context path for the entry of the Web UI when -api is set. This is secured by the OAuth "
                 "authentication."}},
        {"oau", {"_ou", false,
                 "Launch OAuth2 Provider Store. Combined command with private key (-pks), cert (-pbk)"}},
        {"smp", {"_sm", false, "Simplifying the output for integration purpose."}},
        {"env", {"_ev", string("default"), "The watcher environment."}},
    };
}
}  // namespace

const std::map<std::string, FlagEntry>& CLI_FLAGS() {
    // Built on the first call; if several threads arrive together, the language lets one build it
    // while the others wait. The returned reference stays good until static objects are destroyed
    // at exit.
    static const std::map<std::string, FlagEntry> table = buildTable();
    return table;
}

conf::SettingsMap RegisterFlags(FlagSet& flags) {
    conf::SettingsMap cfm;
    for (const auto& [name, e] : CLI_FLAGS()) {
        // The Setting gets its own copy of the default, so parsing changes this copy and leaves
        // the table's entry as the measure for later type checks.
        auto ref = std::make_shared<conf::Setting>(conf::Setting{name, e.def});
        // Has to happen while ref still holds the default, because Define takes the default's text
        // for the usage listing from it.
        flags.Define(name, ref, e.help);
        // After "-lpt 8000" the parser has written through its entry "lpt", and cfm["_lp"] reads
        // "8000". A flag that is not given still has its key here, with the default.
        cfm[e.key] = ref;
    }
    return cfm;
}

void CheckSettingTypes(const conf::SettingsMap& m) {
    // Indexed by the variant's index(): 0 text, 1 integer, 2 bool. A change to the order or number
    // of alternatives must be made here too, or the message would name the wrong type or read past
    // the array.
    static const char* const want[] = {"string", "integer", "bool"};  // SettingValue's order
    for (const auto& [key, ref] : m) {
        // Empty references are passed over. The two named keys belong to the table's only integer
        // rows, so another integer row would be checked here unless its key is added to this test.
        if (!ref || key == "_cp" || key == "_du") continue;
        // The lookup goes by the flag name kept in the Setting, not by the map key, and a name the
        // table does not know is accepted without a check.
        auto e = CLI_FLAGS().find(ref->flag);
        if (e == CLI_FLAGS().end() || ref->value.index() == e->second.def.index()) continue;
        // Example: a Setting for "lpt" holding the integer 7990 has index 1 while its default
        // "7990" has index 0, so the message is "incompatible flag (lpt) type. want string." and
        // the setting at fault is "-lpt". The first mismatch in the map's order ends the check.
        throw conf::SettingFailure(
            "incompatible flag (" + ref->flag + ") type. want " + want[e->second.def.index()] + ".", "-" + ref->flag);
    }
}

}  // namespace tq::main
