// The agent program's start-up as a user sees it: statuses, the exception
// line, version output, command-line errors and configuration files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/support/process.h"

namespace tq::test {
namespace {

namespace fs = std::filesystem;

// Runs the built tq-agent binary as a child process and checks its exit status, standard output
// and standard error. Each test gets its own temporary directory, which is both the child's
// working folder and its HOME, so a file made by writeConfig can be passed to -cfg by bare name.
// Configuration must therefore be written before agent() is called, since the returned RunResult
// already holds the finished output. The tests compare wording exactly in many places, so changing
// a message in the program means changing it here too.
class CliTest : public testing::Test {
protected:
    void SetUp() override { dir_ = MakeTempDir("cli"); }
    void TearDown() override { fs::remove_all(dir_); }

    RunResult agent(const std::vector<std::string>& args) {
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = args;
        o.cwd = dir_;
        o.env = {{"HOME", dir_}};
        // Dropped from the child's environment so that values set on the machine running the tests
        // cannot influence the result.
        o.unsetEnv = {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "INSTANCE_INDEX"};
        return RunProcess(o);
    }
    // The caller supplies only the entries below conf, each indented by four spaces to nest under
    // it. Writing the same name twice replaces the file; different names coexist.
    void writeConfig(const std::string& conf, const std::string& name = "agent.yml") {
        std::ofstream(fs::path(dir_) / name) << "tq-config:\n  conf:\n" << conf;
    }
    std::string dir_;
};

// Compared as plain text and also spliced unescaped into regular expressions, so a value with
// characters such as + or ( would change those patterns.
const std::string kRev = "v1.1beta.mirabel.1720";

TEST_F(CliTest, NoArgumentsEndsWithUnknownAgentMode) {
    RunResult r = agent({});
    EXPECT_EQ(r.status, 1);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(r.out.rfind("[\n", 0), 0u) << r.out;  // the banner comes first
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"( \[TQ Agent\] \S+ \S+ \[Rev: )" + kRev + R"(\]\n)"))) << r.out;
    EXPECT_TRUE(r.out.ends_with(" [TQ Agent] main pacakge exception: Unknown agent mode.\n")) << r.out;
    // Standard error has the failure and what -mod may be.
    EXPECT_EQ(r.err, " [TQ Agent] main pacakge exception: Unknown agent mode.\n"
                     " [TQ Agent] setting at fault: -mod \"agent\"; the valid modes are client, gateway, gw:client, "
                     "gw:server, server, watcher (-api and -oau start the API mode and the OAuth2 provider)\n");
}

TEST_F(CliTest, VersionCommands) {
    RunResult r = agent({"-ver", "-smp"});
    EXPECT_EQ(r.status, 0);
    // Exact equality: with -smp there is no prefix and not even a trailing newline.
    EXPECT_EQ(r.out, kRev);

    for (const auto& args : {std::vector<std::string>{"-ver"}, std::vector<std::string>{"-ver", "-gen"}}) {
        r = agent(args);
        EXPECT_EQ(r.status, 0);
        // regex_match must cover the whole output, so a banner before the version line would fail
        // here.
        EXPECT_TRUE(std::regex_match(r.out, std::regex(R"( \[TQ Agent\] \S+ \S+ \[)" + kRev + R"(\]\n)"))) << r.out;
    }
}

TEST_F(CliTest, CommandLineErrorsPrintUsageWithStatusTwo) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-x"}, "flag provided but not defined: -x\nUsage of "},
        {{"-cps", "high"}, "invalid value \"high\" for flag -cps: parse error\nUsage of "},
        {{"-h"}, "Usage of "},
    };
    for (const auto& [args, start] : cases) {
        RunResult r = agent(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\n  -mod string\n"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CliTest, StartFailuresPrintTheExceptionLine) {
    writeConfig("    mod: 5\n");
    // Uses a second name so that both broken files exist for the table below.
    writeConfig("    pth: 5\n", "unread.yml");  // a setting no role reads
    const struct {
        std::vector<std::string> args;
        std::string text, setting;  // the failure, and what standard error's last line blames
    } cases[] = {
        {{"-mod", "watcher"}, "config file (-cfg) missing in watcher mode.", "-cfg"},
        {{"-cfg", "agent.yml"}, "incompatible flag (mod) type. want string.", "-mod"},
        {{"-cfg", "absent.yml"}, "absent.yml", "-cfg \"absent.yml\""},
        {{"-cfg", "unread.yml"}, "incompatible flag (pth) type. want string.", "-pth"},
        {{"-cps", "10"}, "compression ration is out-of-range.", "-cps; a level from -2 to 9"},
    };
    for (const auto& c : cases) {
        RunResult r = agent(c.args);
        EXPECT_EQ(r.status, 1) << c.text;
        auto at = r.out.find(" [TQ Agent] main pacakge exception: ");
        // Must stop the test here, because substr with npos would throw.
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.text, at), std::string::npos) << r.out;
        // Takes everything from the exception line to the end of standard output and requires it
        // verbatim in standard error, so nothing else may be printed after the exception on
        // standard output alone.
        EXPECT_NE(r.err.find(r.out.substr(at)), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with(" [TQ Agent] setting at fault: " + c.setting + "\n")) << r.err;
    }
}

// The listing names the forms of the transfer settings, and every flag a
// help text names is one the program has.
TEST_F(CliTest, UsageListingNamesOnlyFlagsThatExist) {
    RunResult r = agent({"-h"});
    EXPECT_NE(r.err.find("\n  -fup string\n    \tSpecify a file to upload to the server agent. The form is "
                         "<local path>:<remote name>.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n  -fdw string\n    \tSpecify a file to download from the client agent. The form is "
                         "<remote name>:<local path>.\n"),
              std::string::npos)
        << r.err;
    std::set<std::string> defined;
    // The first pattern takes the name from a listing line, so "\n  -mod string" gives mod. The
    // second finds mentions in prose: a dash at the line start or after a space or parenthesis,
    // then exactly three word characters, so "(-cfg)" gives cfg while a hyphen inside a word is
    // ignored.
    const std::regex flagLine(R"(\n  -(\w+))"), named(R"((?:^|[\s(])-(\w{3})\b)");
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), flagLine), end; it != end; ++it) defined.insert((*it)[1]);
    // Adding or removing a flag means updating this count.
    EXPECT_EQ(defined.size(), 55u);
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    \t", 0) != 0) continue;  // only help texts
        for (std::sregex_iterator it(line.begin(), line.end(), named), end; it != end; ++it)
            EXPECT_TRUE(defined.count((*it)[1])) << "-" << (*it)[1] << " in: " << line;
    }
}

TEST_F(CliTest, ConfigurationFileChoosesTheRole) {
    writeConfig("    mod: gateway\n    ins: \"7\"\n");
    // The command line and the file disagree on purpose: the file's gateway has to win over -mod
    // client.
    RunResult r = agent({"-mod", "client", "-cfg", "agent.yml"});
    // Only requires that a status exists; its value is left open.
    EXPECT_TRUE(r.status.has_value());
    EXPECT_NE(r.out.find(" [TQ Gateway #7] "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" [TQ Client #"), std::string::npos) << r.out;
}

TEST_F(CliTest, ProductInformation) {
    RunResult r = agent({"-inf"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("[\n", 0), 0u);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n\[\n  [^\n]+\n  [^\n]+\n  [^\n]+\n\]\n$)"))) << r.out;
}

}  // namespace
}  // namespace tq::test
