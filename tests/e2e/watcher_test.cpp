// The watcher as the built binary: a TLS stub in this process serves the
// description, the release archive (made from the built tq-agent) and the
// service calls of the gateway instances the watcher deploys. The test
// thread drives; the stub serves on its own threads.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/service_process.h"
#include "e2e/support/process.h"
#include "net/dial.h"
#include "net/tls.h"
#include "unit/conf/service_stub.h"
#include "util/build_settings.h"
#include "util/ossl.h"

namespace tq::test {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

bool bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A base port with the three after it free too, below the kernel's range.
int freeBasePort() {
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (;;) {
        // Below the range the other tests pick their ports from (20000 and up),
        // since the instances bind theirs only after the deployment.
        int p = 12000 + static_cast<int>(rng() % 5000);
        if (bindable(p) && bindable(p + 1) && bindable(p + 2) && bindable(p + 3)) return p;
    }
}

// One GET of /health on 127.0.0.1:port; the body, or "" when nothing answered.
std::string health(int port, const std::string& instHeader = "") {
    try {
        auto c = net::dial("127.0.0.1", std::to_string(port), 5s);
        c->setReadDeadline(net::Clock::now() + 10s);
        std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!instHeader.empty()) req += "TQ_HTTP_HEADER: " + instHeader + "\r\n";
        req += "\r\n";
        c->write(req.data(), req.size());
        std::string raw;
        char buf[4096];
        while (size_t n = c->read(buf, sizeof buf)) raw.append(buf, n);
        auto end = raw.find("\r\n\r\n");
        if (raw.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos) return "";
        return raw.substr(end + 4);
    } catch (const std::exception&) {
        return "";
    }
}

nlohmann::json answerOf(int port, const std::string& instHeader = "") {
    return nlohmann::json::parse(health(port, instHeader), nullptr, false);
}

bool eventually(const std::function<bool()>& f, std::chrono::seconds bound) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
        if (f()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The gzip-compressed tar of `entries` of the folder dir, once the shell
// command `prepare` (may be empty) has run; the folder is removed.
std::string tarGz(const std::string& dir, const std::string& prepare, const std::string& entries) {
    const std::string cmd = prepare + "tar -C " + dir + " -cf - " + entries + " | gzip -1 > " + dir + "/a.tar.gz";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making the archive failed");
    std::ifstream in(dir + "/a.tar.gz", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::filesystem::remove_all(dir);
    return s.str();
}

// The release: the built agent, stripped, in a gzip-compressed tar; made once.
const std::string& releaseArchive() {
    static const std::string bytes = [] {
        const std::string dir = MakeTempDir("release");
        return tarGz(dir, "strip -o " + dir + "/tq-agent " + BuiltProgram("tq-agent") + " && ", "tq-agent");
    }();
    return bytes;
}

// A folder and one file of `size` zero bytes in a gzip-compressed tar.
std::string zeroArchive(size_t size) {
    const std::string dir = MakeTempDir("zeros");
    std::filesystem::create_directories(dir + "/rel");
    std::ofstream(dir + "/rel/tq-agent") << std::string(size, '\0');
    return tarGz(dir, "", "rel rel/tq-agent");
}

std::shared_ptr<net::TlsContext> stubTls(const Pki& pki) {
    auto key = util::parsePvtKey(pki.file("service.key"), pki.passphrase);
    return net::TlsContext::serverFromPem(pki.file("service.crt"), util::RsaKeyPem(key.get()));
}

class WatcherRun : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = &conf::testing::Ready();
        stub_ = std::make_unique<conf::testing::ServiceStub>(stubTls(*pki_));
        stub_->answer("/certs/service", 200, pki_->file("service.crt"));
        stub_->answer("/reports/usage", 200, R"({"status":"TQ_GRANT"})");
        home_ = MakeTempDir("watcher");
        base_ = freeBasePort();
        std::ofstream(home_ + "/watcher.yml") << "tq-config:\n  conf:\n    mod: gateway\n    zon: z1\n    sst: "
                                              << stub_->url("https") << "\n    tkn: t0\n    hst: http://127.0.0.1:"
                                              << base_ << "\n    pbk: " << pki_->b64("agent.crt") << "\n";
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // An entry of the description for this platform unless told otherwise.
    std::string entry(const std::string& revision, const std::string& extra = "", const std::string& env = "default",
                      const std::string& os = util::BuildOS(), const std::string& server = "") const {
        return "  - {env: " + env + ", os: " + os + ", arch: " + util::BuildArch() + ", role: gateway, revision: " +
               revision + ", artifactURL: \"" + (server.empty() ? stub_->url("https") : server) +
               "/rel/{{revision}}/tq-{{revision}}.tar.gz\", instance: 3, initPort: " + std::to_string(base_) + extra +
               "}\n";
    }

    std::unique_ptr<Process> startWatcher(const std::string& description,
                                          std::vector<std::pair<std::string, std::string>> env = {}) {
        stub_->answer("/watcher.yml", 200, "bootstrap:\n" + description);
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = {"-mod", "watcher", "-cfg", "watcher.yml", "-dbg"};
        o.cwd = home_;
        o.env = {{"HOME", home_},
                 {"TQ_WATCHER_URL", stub_->url("https") + "/watcher.yml"},
                 {"SSL_CERT_FILE", pki_->dir + "/root.crt"},
                 {"TQ_ROOT_CERT_FILE", pki_->dir + "/root.crt"}};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.unsetEnv = {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "INSTANCE_INDEX", "http_proxy", "https_proxy",
                      "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "TQ_WATCHER_ALLOW_HTTP"};
        return std::make_unique<Process>(o);
    }

    // SIGTERM: the watcher ends with "system interrupted." and leaves none
    // of the given processes behind.
    static void stopLeavesNoChild(Process& w, const std::set<pid_t>& children) {
        w.Signal(SIGTERM);
        auto status = w.Wait(40s);
        ASSERT_TRUE(status.has_value()) << w.Stdout();
        EXPECT_EQ(*status, 1);
        EXPECT_NE(w.Stdout().find("main pacakge exception: system interrupted."), std::string::npos) << w.Stdout();
        for (pid_t pid : children) EXPECT_FALSE(alive(pid)) << pid;
    }

    const Pki* pki_ = nullptr;
    std::unique_ptr<conf::testing::ServiceStub> stub_;
    std::string home_;
    int base_ = 0;
};

TEST_F(WatcherRun, DeploysRoutesRestartsAndStopsItsInstances) {
    const std::string& archive = releaseArchive();
    stub_->answer("/rel/v8/tq-v8.tar.gz", 200, archive);
    stub_->answer("/rel/v9/tq-v9.tar.gz", 200, archive);
    auto w = startWatcher(entry("v7", "", "default", "plan9") + entry("v8", ", sha256: \"" + std::string(64, '0') + "\"") +
                          entry("../v9") + entry("v9", ", sha256: " + Sha256Hex(archive)));
    ASSERT_TRUE(w->WaitForOutput("finalise depoyment.", 90s)) << w->Stdout();
    const std::string out = w->Stdout();
    EXPECT_NE(out.find("unsupported OS. wanted: plan9 " + std::string(util::BuildArch())), std::string::npos) << out;
    EXPECT_NE(out.find("its sha256 digest does not match"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.tq/v8"));
    EXPECT_NE(out.find("the revision is refused: it must name a file. revision: ../v9"), std::string::npos) << out;
    EXPECT_EQ(stub_->hits("/rel/v9/tq-v9.tar.gz"), 1);  // "{{revision}}" replaced twice

    // Each instance answers on its own port with its own index.
    std::set<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        nlohmann::json a;
        ASSERT_TRUE(eventually([&] { return !(a = answerOf(base_ + 1 + i)).is_discarded(); }, 30s)) << w->Stdout();
        EXPECT_EQ(a["RefID"], std::to_string(i));
        pids.insert(a["PID"].get<pid_t>());
    }
    ASSERT_EQ(pids.size(), 3u);

    // Through the proxy: in turn without the header, the named index with
    // it, in turn again for an index nobody has.
    ASSERT_TRUE(eventually([&] { return !health(base_).empty(); }, 10s)) << w->Stdout();
    std::vector<std::string> turn;
    for (int k = 0; k < 6; ++k) turn.push_back(answerOf(base_)["RefID"]);
    EXPECT_EQ(std::set<std::string>(turn.begin(), turn.begin() + 3), (std::set<std::string>{"0", "1", "2"}));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(turn[k], turn[k + 3]);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(answerOf(base_, "app:2")["RefID"], "2");
    EXPECT_EQ(answerOf(base_, "app:1:more")["RefID"], "1");
    const std::string after = answerOf(base_)["RefID"];
    EXPECT_EQ(answerOf(base_, "app:7")["RefID"], std::to_string((std::stoi(after) + 1) % 3));
    EXPECT_TRUE(w->WaitForOutput("no instance found. asked: 7", 5s));

    // A killed instance is started again with the same index and port.
    const pid_t killed = answerOf(base_ + 2)["PID"];
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    const std::string restart = "the agent process: " + std::to_string(killed) + " port: " + std::to_string(base_ + 2) +
                                " refId: 1 is not responding. Watcher is rebooting this process.";
    ASSERT_TRUE(w->WaitForOutput(restart, 30s)) << w->Stdout();
    nlohmann::json again;
    ASSERT_TRUE(eventually(
        [&] {
            again = answerOf(base_ + 2);
            return !again.is_discarded();
        },
        30s))
        << w->Stdout();
    EXPECT_EQ(again["RefID"], "1");
    EXPECT_NE(again["PID"].get<pid_t>(), killed);
    pids.insert(again["PID"].get<pid_t>());

    stopLeavesNoChild(*w, pids);
}

TEST_F(WatcherRun, WithNoUsableEntryTheProxyAnswersNothing) {
    // Without a deployed entry the proxy keeps its default port.
    auto w = startWatcher(entry("v9", "", "production"));
    ASSERT_TRUE(w->WaitForOutput("watcher is listening on port: 17990", 30s)) << w->Stdout();
    EXPECT_EQ(w->Stdout().find("op[\"env\"]"), std::string::npos) << "no entry matched: " << w->Stdout();
    std::this_thread::sleep_for(500ms);
    if (w->Stdout().find("watcher failed during launching the proxy service.") == std::string::npos) {
        ASSERT_TRUE(eventually(
            [&] {
                try {
                    return net::dial("127.0.0.1", "17990") != nullptr;
                } catch (const std::exception&) {
                    return false;
                }
            },
            10s));
        EXPECT_EQ(health(17990), "");
    }
    stopLeavesNoChild(*w, {});
}

TEST_F(WatcherRun, PlainHttpIsRefusedAndAnUnpackIsBounded) {
    // A description over plain HTTP is not fetched: the start ends naming
    // the setting.
    {
        auto w = startWatcher(entry("v1"), {{"TQ_WATCHER_URL", "http://127.0.0.1:1/watcher.yml"}});
        auto status = w->Wait(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        EXPECT_NE(w->Stdout().find("main pacakge exception: the watcher description is refused: "
                                   "http://127.0.0.1:1/watcher.yml is plain HTTP"),
                  std::string::npos)
            << w->Stdout();
        EXPECT_TRUE(w->Stderr().ends_with(
            " [TQ Agent] setting at fault: TQ_WATCHER_URL \"http://127.0.0.1:1/watcher.yml\"\n"))
            << w->Stderr();
    }

    // Releases: over plain HTTP only with a digest to check; an archive that
    // unpacks past the bound leaves nothing behind.
    conf::testing::ServiceStub plain;
    const std::string zeros = zeroArchive(2 << 20);
    plain.answer("/rel/v1/tq-v1.tar.gz", 200, zeros);
    plain.answer("/rel/v2/tq-v2.tar.gz", 200, zeros);
    stub_->answer("/rel/v3/tq-v3.tar.gz", 200, zeros);
    auto w = startWatcher(entry("v1", "", "default", util::BuildOS(), plain.url()) +
                              entry("v2", ", sha256: \"" + std::string(64, '0') + "\"", "default", util::BuildOS(),
                                    plain.url()) +
                              entry("v3"),
                          {{"TQ_MAX_UNPACKED_BYTES", "1048576"}});
    ASSERT_TRUE(w->WaitForOutput("watcher is listening on port:", 60s)) << w->Stdout();
    const std::string out = w->Stdout();
    EXPECT_NE(out.find("the release is refused: its artifactURL is plain HTTP and its entry carries no sha256. url: " +
                       plain.url() + "/rel/v1/tq-v1.tar.gz"),
              std::string::npos)
        << out;
    EXPECT_EQ(plain.hits("/rel/v1/"), 0);
    EXPECT_EQ(plain.hits("/rel/v2/"), 1);  // fetched, then refused by its digest
    EXPECT_NE(out.find("its sha256 digest does not match"), std::string::npos) << out;
    EXPECT_NE(out.find("ExtractTarGz: rel/tq-agent would pass the limit of 1048576 unpacked bytes "
                       "(TQ_MAX_UNPACKED_BYTES)"),
              std::string::npos)
        << out;
    EXPECT_NE(w->Stderr().find("(TQ_MAX_UNPACKED_BYTES)"), std::string::npos) << "failures go to standard error too";
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.tq/v3"));
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.tq/rel"));
    stopLeavesNoChild(*w, {});
}

}  // namespace
}  // namespace tq::test
