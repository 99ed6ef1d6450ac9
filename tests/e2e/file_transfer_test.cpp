// File transfers between real client agents and a real gateway with
// built-in server on loopback: uploads and downloads byte for byte, existing
// targets, held targets and taken timestamp names, a missing remote file, both flags in one start, names that would
// reach outside the served folder, a download cut short, and the progress
// bar on a terminal and on a pipe; the download of a file an upload still
// writes, an upload the gw:server cannot store, names a control message
// cannot carry or the gw:server refuses, and the exit status that tells a
// failed transfer. Every process is stopped by its id.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/tunnel_fixture.h"
#include "support/files.h"
#include "unit/core/gateway_peer.h"

namespace tq::test {
namespace {

namespace fs = std::filesystem;

// The files of a folder whose names start with `stem` + "_" (timestamp names).
std::vector<fs::path> Stamped(const fs::path& dir, const std::string& stem) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(stem + "_", 0) == 0) out.push_back(e.path());
    return out;
}

// tq-agent with its standard output on a pseudo-terminal or on a pipe, read
// by a thread of the test; stopped by its id.
class ConsoleAgent {
public:
    ConsoleAgent(const std::vector<std::string>& args, const std::string& home, bool terminal) {
        int out = -1;
        if (terminal) {
            master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
            out = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        } else {
            int p[2];
            if (::pipe(p) != 0) throw std::runtime_error("no pipe");
            master_ = p[0];
            out = p[1];
        }
        // Everything the child needs is made before the fork: after it, only
        // calls that are safe in a copy of a threaded process.
        std::vector<std::string> argv = {BuiltProgram("tq-agent")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"HOME=" + home};
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const std::string key = kv.substr(0, kv.find('='));
            if (key != "HOME" && key != "VCAP_APPLICATION" && key != "CF_INSTANCE_INDEX" && key != "TQ_TOKEN" &&
                key != "TQ_TOKEN_FILE")
                env.push_back(kv);
        }
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        ::close(out);
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) return;  // the child ended (EIO on a pty, EOF on a pipe)
                std::lock_guard lk(mu_);
                out_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~ConsoleAgent() {
        Stop();
        reader_.join();
        ::close(master_);
    }
    bool WaitFor(const std::string& text) {
        return Eventually([&] { return Output().find(text) != std::string::npos; });
    }
    std::string Output() {
        std::lock_guard lk(mu_);
        return out_;
    }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::string out_;
};

class FileTransfer : public TunnelFixture {
protected:
    void SetUp() override {
        StartService({"s1"});
        home_ = MakeTempDir("file-transfer");
        served_ = fs::path(home_) / "served";
        local_ = fs::path(home_) / "local";
        outside_ = fs::path(home_) / "outside";
        for (const auto& d : {served_, local_, outside_}) fs::create_directories(d);
        gatewayPort_ = FreePort();
        std::vector<std::string> args = {"-mod", "gw:server", "-aid", "s1", "-grp", "g2", "-zon", "zone-1", "-sst",
                                         service_->Url(), "-gpt", gatewayPort_, "-hst", GatewayUrl(), "-tkn",
                                         kGatewayToken, "-pbk", AgentCertFlag(), "-pks", "unused", "-rht", "127.0.0.1",
                                         "-rpt", FreePort()};
        ProcessOptions o{BuiltProgram("tq-agent"), args,
                         {{"HOME", home_}, {"INSTANCE_INDEX", "0"}, {"TQ_TRANSFER_DIR", served_.string()}},
                         {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "TQ_TOKEN", "TQ_TOKEN_FILE"}};
        gateway_ = std::make_unique<Process>(o);
        ASSERT_TRUE(gateway_->WaitForOutput("gw:server is listening on the fuse-mode port# " + gatewayPort_, kStart))
            << gateway_->Stdout();
    }

    std::vector<std::string> ClientArgs(const std::vector<std::string>& transfer) {
        clientPort_ = FreePort();
        std::vector<std::string> a = {"-mod", "client", "-hst", GatewayUrl(), "-grp", "g2", "-aid", "a1", "-tid",
                                      "s1", "-lpt", clientPort_, "-pbk", AgentCertFlag(), "-pks", "unused", "-tkn",
                                      AgentToken("a1")};
        a.insert(a.end(), transfer.begin(), transfer.end());
        return a;
    }
    // A client agent with the transfer flags, run until it listens on its
    // port (the transfers are over then), then stopped; returns its output.
    // The agent's exit status is kept in status_.
    std::string Transfer(const std::vector<std::string>& flags) {
        Process& p = StartAgent(ClientArgs(flags));
        EXPECT_TRUE(p.WaitForOutput("client is listening on port# " + clientPort_, std::chrono::seconds(60)))
            << p.Stdout();
        // The run loop takes SIGINT only once it runs, a moment after the
        // ports open; an earlier one would end the agent with 130.
        EXPECT_TRUE(Eventually([&] { return CatchesInterrupt(p.Pid()); }));
        Stop(p);
        status_ = p.Wait(std::chrono::milliseconds(0));
        return p.Stdout();
    }
    std::string Upload(const std::string& local, const std::string& remote) {
        return Transfer({"-fup", (local_ / local).string() + ":" + remote});
    }
    std::string Download(const std::string& remote, const std::string& local) {
        return Transfer({"-fdw", remote + ":" + (local_ / local).string()});
    }

    // A transfer connection led by hand up to its d1 with `name` (JSON
    // text): the connection and its bind id.
    std::pair<std::unique_ptr<core::test::Peer>, std::string> Negotiate(const std::string& op, const std::string& name) {
        conf::Config c = core::test::AgentOptions(GatewayUrl(), "client", "a1", AgentToken("a1"), op);
        c.TargetServerId = "s1";
        c.GroupID = "g2";
        auto peer = core::test::DialAgent(GatewayUrl(), c);
        auto c2 = peer->NextControl();
        EXPECT_EQ(c2.Code(), "c2");
        const std::string bindId = c2.Get("a2");
        peer->SendControl(core::ctl::C3(bindId));
        EXPECT_EQ(peer->NextControl().Code(), "d0");
        peer->SendControl(core::ctl::D1(name, bindId));
        return {std::move(peer), bindId};
    }
    static void SendIn128ByteMessages(core::test::Peer& p, const std::string& data) {
        for (size_t at = 0; at < data.size(); at += 128) p.Send(data.substr(at, 128));
    }
    // The names in a folder, sorted.
    static std::vector<std::string> Names(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path served_, local_, outside_;
    std::optional<int> status_;
};

TEST_F(FileTransfer, UploadsAndDownloadsArriveByteForByte) {
    for (size_t size : {size_t{0}, size_t{300}, size_t{10} << 20}) {
        SCOPED_TRACE(size);
        const std::string content = RandomBytes(size, static_cast<unsigned>(size) + 1);
        const std::string name = "f" + std::to_string(size);
        WriteFile(local_ / name, content);
        std::string out = Upload(name, name + ".up");
        EXPECT_NE(out.find("agent successfuly transfered the file."), std::string::npos) << out;
        EXPECT_TRUE(Eventually([&] { return ReadFile(served_ / (name + ".up")) == content; }));

        WriteFile(served_ / (name + ".srv"), content);
        out = Download(name + ".srv", name + ".down");
        EXPECT_EQ(out.find("failed"), std::string::npos) << out;
        EXPECT_TRUE(ReadFile(local_ / (name + ".down")) == content);
        EXPECT_NE(out.find("file transfer request completed."), std::string::npos) << out;
    }
}

TEST_F(FileTransfer, ExistingTargetsWithDataAreKeptAndEmptyOnesAreWritten) {
    WriteFile(local_ / "src", "new content");
    for (const char* t : {"full", "empty"}) {
        WriteFile(served_ / t, std::string(t) == "full" ? "old remote" : "");
        WriteFile(served_ / (std::string(t) + ".srv"), "remote content");
        WriteFile(local_ / t, std::string(t) == "full" ? "old local" : "");
    }
    std::string out = Upload("src", "full");
    EXPECT_EQ(ReadFile(served_ / "full"), "old remote");
    auto stamped = Stamped(served_, "full");
    ASSERT_EQ(stamped.size(), 1u) << out;
    EXPECT_EQ(ReadFile(stamped[0]), "new content");
    EXPECT_NE(out.find("exists in target agent host, create a new file  " + stamped[0].filename().string()),
              std::string::npos)
        << out;
    Upload("src", "empty");
    EXPECT_EQ(ReadFile(served_ / "empty"), "new content");
    EXPECT_TRUE(Stamped(served_, "empty").empty());

    // Downloads: the local file with data stays; the data goes beside it.
    out = Download("full.srv", "full");
    EXPECT_EQ(ReadFile(local_ / "full"), "old local");
    stamped = Stamped(local_, "full");
    ASSERT_EQ(stamped.size(), 1u) << out;
    EXPECT_EQ(ReadFile(stamped[0]), "remote content");
    Download("empty.srv", "empty");
    EXPECT_EQ(ReadFile(local_ / "empty"), "remote content");
}

TEST_F(FileTransfer, ADownloadNeverWritesIntoAFileAnotherDownloadHoldsOrMadeInTheSameSecond) {
    // The target is empty but held, as by a download still running; every
    // timestamp name the download may take is there already, as another
    // download of that second would have left it.
    WriteFile(served_ / "srv", "remote content");
    WriteFile(local_ / "held", "");
    const int holder = ::open((local_ / "held").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The transfer waits at most a minute for the agent: its second is in the window.
    for (auto t = now; t < now + 90; ++t) WriteFile(local_ / ("held_" + std::to_string(t)), "earlier");
    const std::string out = Download("srv", "held");
    ::close(holder);
    EXPECT_EQ(fs::file_size(local_ / "held"), 0u);
    std::vector<fs::path> received;
    for (const auto& f : Stamped(local_, "held"))
        if (ReadFile(f) != "earlier") received.push_back(f);
    ASSERT_EQ(received.size(), 1u) << out;
    EXPECT_EQ(ReadFile(received[0]), "remote content");
    const std::string name = received[0].filename().string();
    EXPECT_EQ(name.substr(name.size() - 2), "_1") << name;
    EXPECT_NE(out.find(" exists. creating " + received[0].string() + " instead.."), std::string::npos) << out;
}

TEST_F(FileTransfer, BothFlagsUploadFirstThenDownload) {
    WriteFile(local_ / "up", "going up");
    WriteFile(served_ / "down", "coming down");
    const std::string out =
        Transfer({"-fup", (local_ / "up").string() + ":up", "-fdw", "down:" + (local_ / "down").string()});
    EXPECT_EQ(ReadFile(served_ / "up"), "going up");
    EXPECT_EQ(ReadFile(local_ / "down"), "coming down");
    const size_t upDone = out.find("agent successfuly transfered the file.");
    const size_t downDialled = out.find("connection is pending", out.find("connection is pending") + 1);
    ASSERT_NE(upDone, std::string::npos) << out;
    ASSERT_NE(downDialled, std::string::npos) << out;
    EXPECT_LT(upDone, downDialled) << out;
}

TEST_F(FileTransfer, RemoteNamesOutsideTheServedFolderAreRefusedAndTouchNothing) {
    WriteFile(outside_ / "x", "outside");
    fs::create_symlink(outside_, served_ / "link");
    WriteFile(local_ / "src", "intruder");
    const std::vector<std::string> refused = {(outside_ / "x").string(), "../outside/x", "link/x"};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        const std::string out = Upload("src", name);
        EXPECT_NE(out.find("[file " + name + " exception. ftp is now terminated.]"), std::string::npos) << out;
    }
    // A download of a refused name and of a missing one end alike.
    std::vector<std::string> unserved = refused;
    unserved.push_back("missing");
    for (const auto& name : unserved) {
        SCOPED_TRACE(name);
        const std::string out = Download(name, "got");
        EXPECT_NE(out.find("[file " + name + " exception. ftp is now terminated.]"), std::string::npos) << out;
        EXPECT_NE(out.find("file transfer request completed."), std::string::npos) << out;
        EXPECT_NE(out.find("client is listening on port#"), std::string::npos) << "the agent goes on";
        EXPECT_FALSE(fs::exists(local_ / "got")) << "a failed download leaves no file of its own";
        EXPECT_EQ(out.find("%"), std::string::npos) << "no progress bar for a file that does not come: " << out;
        EXPECT_EQ(status_, 1) << "a failed transfer shows in the exit status";
    }
    EXPECT_EQ(ReadFile(outside_ / "x"), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(served_ / "missing"));
}

TEST_F(FileTransfer, ADownloadCutShortIsReportedAsFailed) {
    const std::string content = RandomBytes(64 << 20, 3);
    WriteFile(served_ / "big", content);
    Process& p = StartAgent(ClientArgs({"-fdw", "big:" + (local_ / "big").string()}));
    ASSERT_TRUE(p.WaitForOutput("ftp tunnel is established", std::chrono::seconds(30))) << p.Stdout();
    gateway_->Kill();
    ASSERT_TRUE(p.WaitForOutput("client is listening on port# " + clientPort_, std::chrono::seconds(30)))
        << p.Stdout();
    const std::string out = p.Stdout();
    EXPECT_NE(out.find("failed: received "), std::string::npos) << out;
    EXPECT_NE(out.find(" of " + std::to_string(content.size()) + " bytes. the file is incomplete."),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(local_ / "big")) << "a failed download leaves no file of its own";
    gateway_.reset();
}

TEST_F(FileTransfer, ProgressBarOnATerminalAndOneFinalLineOnAPipe) {
    WriteFile(served_ / "srv", RandomBytes(1 << 20, 5));
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal);
        const std::string local = (local_ / (terminal ? "tty" : "pipe")).string();
        ConsoleAgent agent(ClientArgs({"-fdw", "srv:" + local}), home_, terminal);
        ASSERT_TRUE(agent.WaitFor("client is listening on port# " + clientPort_)) << agent.Output();
        agent.Stop();
        const std::string out = agent.Output();
        const std::string full = "[" + std::string(40, '#') + "] 100%";
        EXPECT_NE(out.find(full), std::string::npos) << out;
        if (terminal) {
            EXPECT_NE(out.find("\r["), std::string::npos) << "redrawn in place: " << out;
            EXPECT_NE(out.find("] 50%"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find('\r'), std::string::npos) << out;
            EXPECT_EQ(out.find("] 50%"), std::string::npos) << out;
            EXPECT_NE(out.find("\n" + full + "\n"), std::string::npos) << "a line of its own: " << out;
        }
    }
}

TEST_F(FileTransfer, AnUploadIsDownloadedWholeInTheSameRun) {
    // The download of the name just uploaded is dialled right after the
    // upload: it must get all of the stored file, never a part of it.
    for (size_t size : {size_t{346496}, size_t{1100000}}) {
        SCOPED_TRACE(size);
        const std::string content = RandomBytes(size, static_cast<unsigned>(size));
        const std::string name = "r" + std::to_string(size);
        WriteFile(local_ / name, content);
        const std::string out = Transfer(
            {"-fup", (local_ / name).string() + ":" + name, "-fdw", name + ":" + (local_ / (name + ".back")).string()});
        EXPECT_EQ(out.find("failed"), std::string::npos) << out;
        EXPECT_TRUE(ReadFile(served_ / name) == content);
        EXPECT_TRUE(ReadFile(local_ / (name + ".back")) == content);
        EXPECT_EQ(status_, 0);
    }
}

TEST_F(FileTransfer, ADownloadWaitsForTheUploadThatStillWritesItsFile) {
    // The test uploads by hand, so that half of the file is written when a
    // client agent asks for it.
    const std::string content = RandomBytes(64 << 10, 11);
    const std::string half = content.substr(0, content.size() / 2);
    auto [up, bindId] = Negotiate(core::OP_UPLOAD, "shared");
    ASSERT_EQ(up->NextControl().Code(), "c4");
    SendIn128ByteMessages(*up, half);
    ASSERT_TRUE(Eventually([&] {
        for (const auto& e : fs::directory_iterator(served_))
            if (fs::file_size(e.path()) == half.size()) return true;
        return false;
    })) << "the gw:server wrote the first half";
    Process& p = StartAgent(ClientArgs({"-fdw", "shared:" + (local_ / "shared").string()}));
    // Either the gw:server says it waits, or (without the wait) the download is over already.
    ASSERT_TRUE(Eventually([&] {
        return gateway_->Stdout().find("file shared is still being written by an upload; the download waits for it.") !=
                   std::string::npos ||
               p.Stdout().find("file transfer request completed.") != std::string::npos;
    })) << p.Stdout();
    SendIn128ByteMessages(*up, content.substr(half.size()));
    up->EndNormally();
    EXPECT_EQ(up->CloseCode(), 1000) << "the gw:server confirms the stored upload";
    ASSERT_TRUE(p.WaitForOutput("client is listening on port# " + clientPort_, std::chrono::seconds(60)))
        << p.Stdout();
    EXPECT_TRUE(ReadFile(local_ / "shared") == content) << p.Stdout();
    EXPECT_TRUE(ReadFile(served_ / "shared") == content);
}

TEST_F(FileTransfer, AnUploadTheGatewayCannotStoreIsAFailureAndLeavesNoFile) {
    // A file-size limit on the gw:server fails its writes past 64 KiB
    // (EFBIG), as a full disk does (ENOSPC), at the same byte every run.
    const rlimit limit{64 << 10, 64 << 10};
    ASSERT_EQ(::prlimit(gateway_->Pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
    WriteFile(local_ / "big", RandomBytes(1 << 20, 7));
    const std::string out = Upload("big", "big");
    EXPECT_EQ(out.find("agent successfuly transfered the file."), std::string::npos) << out;
    EXPECT_NE(out.find("upload of " + (local_ / "big").string() +
                       " failed: the gateway did not confirm that it stored the file."),
              std::string::npos)
        << out;
    EXPECT_EQ(status_, 1);
    EXPECT_NE(gateway_->Stdout().find("exception occurred in server writing. err: write big: file too large"),
              std::string::npos)
        << gateway_->Stdout();
    EXPECT_TRUE(Eventually([&] { return Names(served_).empty(); })) << "nothing under the name, no part left";
    // The gw:server goes on: a small upload is stored, and confirmed.
    WriteFile(local_ / "small", "fits");
    EXPECT_NE(Upload("small", "small").find("agent successfuly transfered the file."), std::string::npos);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(ReadFile(served_ / "small"), "fits");
}

TEST_F(FileTransfer, RemoteNamesAControlMessageCannotCarryAreRefusedBeforeAnyDial) {
    WriteFile(local_ / "src", "data");
    const std::vector<std::string> names = {"quote\"d", "back\\slash", "new\nline", "tab\tx",
                                            std::string(89, 'n'), "bad\xff-utf8"};
    for (const auto& name : names) {
        for (bool up : {true, false}) {
            SCOPED_TRACE(name + (up ? " up" : " down"));
            const std::string setting = up ? (local_ / "src").string() + ":" + name : name + ":" + (local_ / "got").string();
            const std::string out = Transfer({up ? "-fup" : "-fdw", setting});
            EXPECT_NE(out.find("the setting -" + std::string(up ? "fup" : "fdw") + " \"" + setting +
                               "\" has a remote name that a control message cannot carry"),
                      std::string::npos)
                << out;
            EXPECT_EQ(out.find("connection is pending"), std::string::npos) << "no dial: " << out;
            EXPECT_EQ(status_, 1);
        }
    }
    // The longest name that fits still goes: a d1 with it and a bind id is 125 bytes.
    const std::string longest(88, 'n');
    const std::string out = Upload("src", longest);
    EXPECT_NE(out.find("agent successfuly transfered the file."), std::string::npos) << out;
    EXPECT_EQ(ReadFile(served_ / longest), "data");
    EXPECT_FALSE(fs::exists(local_ / "got"));
}

TEST_F(FileTransfer, NamesWithAControlCharacterAreRefusedWithE1) {
    // Sent by hand: a client agent cannot send them. Each name as JSON text
    // and the file it would reach; the files are there, so a download is
    // refused for its name, not for a missing file.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"nul\\u0000x.txt", "nul"}, {"tab\\tx.txt", "tab\tx.txt"},
        {"line\\nx.txt", "line\nx.txt"}, {"del\x7fx.txt", "del\x7fx.txt"}};
    std::vector<std::string> there;
    for (const auto& [json, file] : names) {
        WriteFile(served_ / file, "served");
        there.push_back(file);
    }
    std::sort(there.begin(), there.end());
    for (const char* op : {core::OP_DOWNLOAD, core::OP_UPLOAD}) {
        for (const auto& [json, file] : names) {
            SCOPED_TRACE(std::string(op) + " " + json);
            auto [peer, bindId] = Negotiate(op, json);
            EXPECT_EQ(peer->NextControl().m, core::DecodeControlMessage(core::ctl::E1(bindId)).m);
        }
    }
    EXPECT_EQ(Names(served_), there) << "nothing was made, no name cut at the NUL";
}

}  // namespace
}  // namespace tq::test
