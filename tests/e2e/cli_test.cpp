// The agent program's start-up as a user sees it: statuses, the exception
// line, version output, command-line errors and configuration files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/support/process.h"

namespace tq::test {
namespace {

namespace fs = std::filesystem;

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
        o.unsetEnv = {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "INSTANCE_INDEX"};
        return RunProcess(o);
    }
    void writeConfig(const std::string& conf, const std::string& name = "agent.yml") {
        std::ofstream(fs::path(dir_) / name) << "tq-config:\n  conf:\n" << conf;
    }
    std::string dir_;
};

const std::string kRev = "v1.1beta.mirabel.1720";

TEST_F(CliTest, NoArgumentsEndsWithUnknownAgentMode) {
    RunResult r = agent({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("[\n", 0), 0u) << r.out;  // the banner comes first
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"( \[TQ Agent\] \S+ \S+ \[Rev: )" + kRev + R"(\]\n)"))) << r.out;
    EXPECT_TRUE(r.out.ends_with(" [TQ Agent] main pacakge exception: Unknown agent mode.\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, VersionCommands) {
    RunResult r = agent({"-ver", "-smp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRev);

    for (const auto& args : {std::vector<std::string>{"-ver"}, std::vector<std::string>{"-ver", "-gen"}}) {
        r = agent(args);
        EXPECT_EQ(r.status, 0);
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
    writeConfig("    pth: 5\n", "unread.yml");  // a setting no role reads
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-mod", "watcher"}, "config file (-cfg) missing in watcher mode."},
        {{"-cfg", "agent.yml"}, "incompatible flag (mod) type. want string."},
        {{"-cfg", "absent.yml"}, "absent.yml"},
        {{"-cfg", "unread.yml"}, "incompatible flag (pth) type. want string."},
        {{"-cps", "10"}, "compression ration is out-of-range."},
    };
    for (const auto& [args, text] : cases) {
        RunResult r = agent(args);
        EXPECT_EQ(r.status, 1) << text;
        auto at = r.out.find(" [TQ Agent] main pacakge exception: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.find(text, at), std::string::npos) << r.out;
    }
}

TEST_F(CliTest, ConfigurationFileChoosesTheRole) {
    writeConfig("    mod: gateway\n    ins: \"7\"\n");
    RunResult r = agent({"-mod", "client", "-cfg", "agent.yml"});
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
