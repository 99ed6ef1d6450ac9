// The plugin launcher in the built agent: a gateway started with -plg in a
// folder holding "plugins.yml" and a small recording script as the plugin.
// The test thread drives; the scripted service serves on its own threads.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "e2e/support/process.h"
#include "unit/conf/service_stub.h"
#include "unit/core/gateway_peer.h"
#include "util/base64.h"

namespace tq::test {
namespace {

using namespace std::chrono_literals;

// Writes its arguments one per line to the file named by the first, then
// its own id to "<first>.pid", and sleeps the seconds given second.
constexpr const char* kRecorder = "out=$1; secs=$2\nprintf '%s\\n' \"$@\" > \"$out\"\necho $$ > \"$out.pid\"\nexec sleep \"$secs\"\n";

// A file that is missing or can't be opened gives an empty list, so callers find out through their
// own size check or the throwing at(0). The newline that ends the file adds no empty entry.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Signal 0 delivers nothing and only asks whether the id exists. A refusal such as EPERM still
// proves a process is there, so ESRCH alone counts as gone.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class Plugins : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = &conf::testing::Ready();
        // Both answers must stand before an agent starts: a gateway fetches the certificate and
        // asks for its usage grant on the way up, and ends with status 1 when the service can't be
        // reached.
        stub_.answer("/certs/service", 200, pki_->file("service.crt"));
        stub_.answer("/reports/usage", 200, R"({"status":"TQ_GRANT"})");
        dir_ = MakeTempDir("plugins");
        // The temporary stream closes at the end of the statement, so the script is completely on
        // disk before an agent can run it.
        std::ofstream(dir_ + "/rec.sh") << kRecorder;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void writeList(const std::string& yaml) { std::ofstream(dir_ + "/plugins.yml") << yaml; }

    // The working directory is the test's own folder, so plugins.yml, rec.sh and the relative
    // output names in the commands all resolve there. The Cloud Foundry variables are unset to
    // keep the caller's environment from changing the gateway's identity.
    ProcessOptions agent() const {
        const std::string port = core::test::FreePort();
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = {"-mod", "gateway", "-zon", "z1", "-sst", stub_.url(), "-gpt", port,
                  "-hst", "http://127.0.0.1:" + port, "-tkn", "t0", "-plg"};
        o.env = {{"HOME", dir_}};
        o.unsetEnv = {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "INSTANCE_INDEX"};
        o.cwd = dir_;
        return o;
    }

    // A failed ASSERT here returns only from this helper; the calling test goes on.
    static void interruptEndsWithStatusZero(Process& p) {
        p.Signal(SIGINT);
        auto status = p.Wait(20s);
        ASSERT_TRUE(status.has_value()) << p.Stdout();
        EXPECT_EQ(*status, 0) << p.Stdout();
    }

    const Pki* pki_ = nullptr;
    conf::testing::ServiceStub stub_;
    std::string dir_;
};

TEST_F(Plugins, ActiveEntriesGetTheirEntryAndEachExitIsLoggedByName) {
    writeList(
        "tq-plugin:\n"
        "  quick: {status: active, command: sh rec.sh quick.out 1 a b, extra: {k: [1, two]}}\n"
        "  slower: {status: active, command: sh rec.sh slower.out 3}\n"
        "  resting: {status: stopped, command: sh rec.sh resting.out 1}\n"
        "  stays: {status: active, command: sh rec.sh stays.out 120}\n");
    Process p(agent());
    // Waiting for the 3 second plugin first means the 1 second one should already have logged its
    // exit, so the next wait can be short.
    ASSERT_TRUE(p.WaitForOutput("plugin slower has exited.", 30s)) << p.Stdout();
    ASSERT_TRUE(p.WaitForOutput("plugin quick has exited.", 1s)) << p.Stdout();
    const std::string out = p.Stdout();
    EXPECT_LT(out.find("plugin quick has exited."), out.find("plugin slower has exited.")) << out;
    for (const char* name : {"quick", "slower", "stays"}) {
        EXPECT_NE(out.find(std::string("plugin: ") + name + " initialising.."), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("plugin: ") + name + " loaded."), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("resting"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/resting.out"));

    const auto args = lines(dir_ + "/quick.out");
    // Four words from the command, then "-plg" and the encoded entry make six. A line break inside
    // the encoded text would raise the count.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"quick.out", "1", "a", "b", "-plg"}));
    const YAML::Node entry = YAML::Load(util::Base64Decode(args[5]));
    EXPECT_EQ(entry["status"].as<std::string>(), "active");
    EXPECT_EQ(entry["command"].as<std::string>(), "sh rec.sh quick.out 1 a b");
    EXPECT_EQ(entry["extra"]["k"][1].as<std::string>(), "two");
    // Exactly status, command and extra: nothing was added to the entry or lost from it.
    EXPECT_EQ(entry.size(), 3u);

    // Ending the agent ends the plugin that still runs.
    const pid_t stays = std::stoi(lines(dir_ + "/stays.out.pid").at(0));
    ASSERT_TRUE(alive(stays));
    interruptEndsWithStatusZero(p);
    // Checked with no grace period: the plugin must be gone by the time the agent has exited.
    EXPECT_FALSE(alive(stays));
}

TEST_F(Plugins, AProgramThatCannotStartEndsTheWalkAndTheAgentRunsOn) {
    writeList(
        "tq-plugin:\n"
        "  a-missing: {status: active, command: no-such-program-here x}\n"
        "  b-after: {status: active, command: sh rec.sh after.out 1}\n");
    Process p(agent());
    ASSERT_TRUE(p.WaitForOutput("executable file not found", 30s)) << p.Stdout();
    EXPECT_NE(p.Stdout().find("plugin: a-missing initialising.."), std::string::npos);
    // Absence can't be waited for, so this leaves b-after time to show up if the walk had gone on.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(p.Stdout().find("b-after"), std::string::npos) << p.Stdout();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/after.out"));
    // A zero wait only polls; no status means the agent is still running.
    EXPECT_FALSE(p.Wait(0ms).has_value()) << p.Stdout();
    interruptEndsWithStatusZero(p);
}

TEST_F(Plugins, AListThatCannotBeReadEndsTheStartWithStatusOne) {
    struct Case {
        const char* list;  // nullptr: no file
        const char* says;
    };
    for (const Case& c : {Case{nullptr, "plugins.yml"}, Case{"other-header:\n  x: {status: active}\n",
                                                           "main pacakge exception: invalid plugin header.tq-plugin"}}) {
        // Removing a file that isn't there is no error, so the first pass works too, and the
        // nullptr case is sure to find no list.
        std::filesystem::remove(dir_ + "/plugins.yml");
        if (c.list) writeList(c.list);
        RunResult r = RunProcess(agent());
        ASSERT_TRUE(r.status.has_value());
        EXPECT_EQ(*r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Id:"), std::string::npos) << "the role settings must not run: " << r.out;
    }
}

}  // namespace
}  // namespace tq::test
