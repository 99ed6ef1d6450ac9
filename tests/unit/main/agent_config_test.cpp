/*
 * Checks how the settings of a YAML or JSON document are laid over those of a parsed command line.
 * commandLine builds the map that AgentConfig takes as its template, and a load returns a map of
 * its own with the document's entries in place. Documents name a setting by its flag, such as lpt,
 * while the maps use the key that CLI_FLAGS gives for it, such as _lp. A scalar of the wrong type
 * can pass the load and be reported only by CheckSettingTypes.
 */
#include "main/agent_config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "main/cli_flags.h"
#include "unit/util/work_folder.h"
#include "util/log.h"

namespace tq::main {
namespace {

using V = conf::SettingValue;

conf::SettingsMap commandLine(const std::vector<std::string>& args) {
    FlagSet flags("tq-agent");
    // The map is handed out before parsing and shares its settings with the flag set, so it holds
    // the defaults here and the given values once Parse has returned.
    auto cfm = RegisterFlags(flags);
    std::ostringstream err;
    EXPECT_EQ(flags.Parse(args, err), 0) << err.str();
    return cfm;
}

// Each test writes its configuration files into a fresh working folder.
class AgentConfigTest : public test::InWorkFolder {
protected:
    void SetUp() override {
        util::SetBrand(util::ProductBrand());
        InWorkFolder::SetUp();
    }
    conf::SettingsMap load(const std::vector<std::string>& args, const std::string& conf) {
        // The text in conf must be indented by four spaces to fall under the conf key. The
        // temporary stream is closed at the end of this statement, so the file is complete before
        // it is loaded.
        std::ofstream("c.yml") << "other: 1\ntq-config:\n  ignored: x\n  conf:\n" << conf;
        return AgentConfig{commandLine(args)}.LoadFromYAML("c.yml");
    }
    std::string failure(const std::string& yaml) {
        std::ofstream("bad.yml") << yaml;
        try {
            AgentConfig{commandLine({})}.LoadFromYAML("bad.yml");
        } catch (const std::exception& e) {
            return e.what();
        }
        return "loaded";
    }
};

TEST_F(AgentConfigTest, FileWinsExceptAGatewayPortFromTheCommandLine) {
    const std::string file = "    mod: gateway\n    gpt: \"9000\"\n";
    auto cli = commandLine({"-mod", "client", "-gpt", "8000", "-lpt", "1234"});
    std::ofstream("c.yml") << "tq-config:\n  conf:\n" << file;
    auto m = AgentConfig{cli}.LoadFromYAML("c.yml");
    EXPECT_EQ(m.at("_md")->value, V(std::string("gateway")));
    EXPECT_EQ(m.at("_gt"), cli.at("_gt"));
    EXPECT_EQ(m.at("_lp"), cli.at("_lp"));  // absent from the file: the command-line reference
    // The file's mode has to go into a new Setting: the maps share settings by pointer, and
    // writing through one would change the command line's as well.
    EXPECT_EQ(cli.at("_md")->value, V(std::string("client")));  // the template is untouched
    EXPECT_EQ(m.size(), 55u);

    // With no -gpt, and even with -gpt 7990, the file's 9000 is taken, while 8000 kept its place
    // above: 7990 does not count as a port chosen on the command line.
    EXPECT_EQ(load({}, file).at("_gt")->value, V(std::string("9000")));
    EXPECT_EQ(load({"-gpt", "7990"}, file).at("_gt")->value, V(std::string("9000")));
}

TEST_F(AgentConfigTest, ValuesKeepTheirDocumentType) {
    // Quotes or a !!str tag make a string, plain yes and off are booleans, and fractions are cut
    // toward zero, so -1.5 gives -1 and not -2. A leading zero means octal: 012 is 10.
    const std::pair<std::string, V> cases[] = {
        {"lpt: 7990", V(int64_t{7990})},     {"lpt: \"7990\"", V(std::string("7990"))},
        {"lpt: '7990'", V(std::string("7990"))}, {"tls: yes", V(true)},
        {"tls: off", V(false)},              {"tls: \"true\"", V(std::string("true"))},
        {"cps: 3.7", V(int64_t{3})},         {"cps: -1.5", V(int64_t{-1})},
        {"cps: 0x10", V(int64_t{16})},       {"cps: 012", V(int64_t{10})},
        {"cps: 1_000", V(int64_t{1000})},    {"cps: 1e3", V(int64_t{1000})},
        {"mod: client", V(std::string("client"))}, {"mod: !!str 12", V(std::string("12"))},
        {"hst: wss://h:8989", V(std::string("wss://h:8989"))},
    };
    for (const auto& [line, want] : cases) {
        SCOPED_TRACE(line);
        auto m = load({}, "    " + line + "\n");
        // Each line begins with its three-letter flag name, which is cut out here to find the key.
        const auto& key = CLI_FLAGS().at(line.substr(0, 3)).key;
        EXPECT_EQ(m.at(key)->value, want);
        EXPECT_EQ(m.at(key)->flag, line.substr(0, 3));
    }
}

TEST_F(AgentConfigTest, FailureTexts) {
    // The cases go from the outside in: the root must be a map, tq-config and conf must be there
    // and not null, conf must be a map, and each entry needs a known flag and a scalar value. An
    // empty document counts as a missing header, not as a wrong root.
    const std::pair<std::string, std::string> cases[] = {
        {"ko-config:\n  conf:\n    mod: client\n", "invalid config header.tq-config"},
        {"tq-config: 5\n", "invalid config header.tq-config"},
        {"- tq-config\n", "yaml: cannot unmarshal !!seq into map[string]interface {}"},
        {"tq-config\n", "yaml: cannot unmarshal !!str into map[string]interface {}"},
        {"", "invalid config header.tq-config"},
        {"tq-config:\n  other: 1\n", "invalid config header.tq-config"},
        {"tq-config:\n  conf:\n", "invalid config header.tq-config"},
        {"tq-config:\n  conf: [a, b]\n", "mistyped configuration set."},
        {"tq-config:\n  conf: text\n", "mistyped configuration set."},
        {"tq-config:\n  conf:\n    port: 1\n", "unsupported flag:port"},
        {"tq-config:\n  conf:\n    wtl: [a, b]\n", "flag:wtl has unexpected value:v:type: []interface {}"},
        {"tq-config:\n  conf:\n    wtl: {a: b}\n", "flag:wtl has unexpected value:v:type: map[string]interface {}"},
        {"tq-config:\n  conf:\n    wtl:\n", "flag:wtl has unexpected value:v:type: <nil>"},
    };
    for (const auto& [yaml, text] : cases) EXPECT_EQ(failure(yaml), text) << yaml;
    EXPECT_NE(failure("tq-config: [unclosed\n"), "loaded");
    EXPECT_THROW(AgentConfig{commandLine({})}.LoadFromYAML("missing.yml"), std::runtime_error);
}

TEST_F(AgentConfigTest, MistypedSettingsAreNamedEvenWhenNoRoleReadsThem) {
    auto checked = [](const conf::SettingsMap& m) -> std::string {
        try {
            CheckSettingTypes(m);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "accepted";
    };
    // One loader serves all cases, so each load has to start from the template again: if the 5 for
    // pth stayed behind, the last case could not be accepted.
    AgentConfig loader{commandLine({"-lpt", "1"})};
    const std::pair<std::string, std::string> cases[] = {
        {R"({"pth": 5})", "incompatible flag (pth) type. want string."},
        {R"({"api": "yes"})", "incompatible flag (api) type. want bool."},
        {R"({"mod": true})", "incompatible flag (mod) type. want string."},
        // their own readers report these two
        {R"({"cps": "3", "dur": "x", "lpt": "80", "tls": false})", "accepted"},
    };
    for (const auto& [json, text] : cases) EXPECT_EQ(checked(loader.LoadFromJSON(json)), text) << json;
    EXPECT_EQ(checked(commandLine({"-cps", "3", "-tls"})), "accepted");
}

TEST_F(AgentConfigTest, JSONNumbersBecomeWholeNumbers) {
    AgentConfig loader{commandLine({})};
    auto m = loader.LoadFromJSON(R"({"cps": 3, "dur": 3.7, "lpt": "80", "dbg": true})");
    EXPECT_EQ(m.at("_cp")->value, V(int64_t{3}));
    EXPECT_EQ(m.at("_du")->value, V(int64_t{3}));
    EXPECT_EQ(m.at("_lp")->value, V(std::string("80")));
    EXPECT_EQ(m.at("_dg")->value, V(true));
    EXPECT_THROW(loader.LoadFromJSON("[1]"), std::runtime_error);
    EXPECT_THROW(loader.LoadFromJSON("{"), std::exception);
}

TEST_F(AgentConfigTest, FileTextIsExpandedButTheCommandLineIsNot) {
    ::setenv("TQ_TEST_PORT", "4242", 1);
    auto m = load({"-tkn", "$TQ_TEST_PORT"}, "    lpt: ${TQ_TEST_PORT}\n    fup: $TQ_TEST_PORT/x\n");
    // The result is a string, although a plain 4242 in the file would load as a number: the
    // variable is replaced in the value after YAML has settled its type.
    EXPECT_EQ(m.at("_lp")->value, V(std::string("4242")));
    EXPECT_EQ(m.at("_fu")->value, V(std::string("4242/x")));
    EXPECT_EQ(m.at("_tk")->value, V(std::string("$TQ_TEST_PORT")));
    ::unsetenv("TQ_TEST_PORT");
}

TEST(ExpandEnv, ShellNameRules) {
    ::setenv("TQ_A", "/home/a", 1);
    ::unsetenv("TQ_UNSET");
    // A name without braces runs as far as it can, so $TQ_Ax asks for the unset TQ_Ax and gives
    // nothing, while the dash ends the name in $TQ_A-b. A dollar with no name after it stays, an
    // unclosed brace loses only its two opening characters, and a space inside braces belongs to
    // the name.
    const std::pair<std::string, std::string> cases[] = {
        {"${TQ_A}/x", "/home/a/x"},   {"${TQ_UNSET}/x", "/x"},  {"$TQ_A-b", "/home/a-b"},
        {"$TQ_Ax", ""},               {"cost $", "cost $"},     {"a $ b", "a $ b"},
        {"${}x", "x"},                {"${open", "open"},       {"$TQ_A$TQ_A", "/home/a/home/a"},
        {"no dollar", "no dollar"},   {"${TQ_A }", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ExpandEnv(in), out) << in;
    ::unsetenv("TQ_A");
}

}  // namespace
}  // namespace tq::main
