// The client agent's file transfers against a gateway stand-in that speaks
// the transfer codes by hand: the order of c2..d3, the 128-byte messages,
// the files a download writes, every way a transfer ends early (and that
// the agent then goes on to its ports), the form of the two settings, and
// the progress bar's two faces.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "core/client_agent/client_agent.h"
#include "core/client_agent/client_agent_files.h"
#include "core/client_agent/client_agent_files_progress.h"
#include "net/ws/frame.h"
#include "server_agent_gateway_stub.h"
#include "util/log.h"
#include "support/files.h"

namespace tq::core::test {
namespace {

using tq::test::ReadFile;
using tq::test::WriteFile;

namespace fs = std::filesystem;

std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
    return s;
}

class ClientFiles : public ::testing::Test {
protected:
    ClientFiles() : dir(fs::temp_directory_path() / ("tq-files-" + std::to_string(::getpid()) + "-" + FreePort())) {
        util::Init("client", "00", std::getenv("TQ_TEST_LOG") != nullptr);
        fs::create_directories(dir);
        auto c = std::make_shared<conf::Config>();
        c->ClientType = "client";
        c->Id = "c1";
        c->TargetServerId = "s1";
        c->GroupID = "g1";
        c->Version = conf::REV;
        c->GatewayHost = util::Url::Parse(gw.Url());
        c->LocalPort = FreePort();
        c->SetValidSettings(true);
        conf = c;
        cli = std::make_shared<Client>(c, [](net::ResponseWriter&, const net::Request&, const schema::Report&,
                                             const std::string&, const std::string&) {});
    }
    ~ClientFiles() override {
        if (hiring.valid()) hiring.wait_for(kWait);
        cli->Fire(FireDeadline{});
        gw.Stop();
        fs::remove_all(dir);
    }

    // Hire on a task of the test: it runs the transfers before it returns.
    void StartHire() {
        ::testing::internal::CaptureStdout();
        hiring = std::async(std::launch::async, [this] { cli->Hire(); });
    }
    // Waits for Hire and returns what the agent wrote meanwhile.
    std::string FinishHire() {
        EXPECT_EQ(hiring.wait_for(kWait), std::future_status::ready) << "Hire still runs the transfers";
        hiring.wait();
        return ::testing::internal::GetCapturedStdout();
    }
    // True when the agent's local port takes connections.
    bool Listening() {
        try {
            net::dial("127.0.0.1", conf->LocalPort);
            return true;
        } catch (const net::NetError&) {
            return false;
        }
    }
    // Takes the next control message, expecting its code.
    static ControlMessage Expect(Peer& p, const std::string& code) {
        auto m = p.NextControl();
        EXPECT_EQ(m.Code(), code);
        return m;
    }
    // The negotiation up to the file name, as a gw:server leads it.
    DialledPtr Negotiate(const std::string& op) {
        auto d = gw.Next("client");
        if (!d) return nullptr;
        EXPECT_EQ(d->options.OperationType, op);
        d->peer->SendControl(ctl::C2("BIND000001"));
        EXPECT_EQ(d->peer->control.Take(), R"({"a1":"c3","a2":"BIND000001"})");
        d->peer->SendControl(ctl::D0("BIND000001"));
        return d;
    }

    const fs::path dir;
    GatewayStub gw;
    std::shared_ptr<conf::Config> conf;
    std::shared_ptr<Client> cli;
    std::future<void> hiring;
};

TEST_F(ClientFiles, UploadSendsTheNameThenTheFileIn128ByteMessagesAndEndsWithACloseFrame) {
    const std::string content = Bytes(300);
    WriteFile(dir / "a.txt", content);
    conf->FileToUpload = (dir / "a.txt").string() + ":b.txt:ignored";
    StartHire();
    auto d = Negotiate(OP_UPLOAD);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->peer->control.Take(), R"({"a1":"d1","a6":"b.txt","a2":"BIND000001"})");
    d->peer->SendControl(ctl::E2("b.txt_1700000000", "BIND000001"));
    EXPECT_EQ(d->peer->data.Size(), 0u) << "nothing before c4";
    d->peer->SendControl(ctl::C4("SESS000001", "BIND000001"));
    std::string got;
    for (size_t want : {128u, 128u, 44u}) {
        auto m = d->peer->data.Take();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->size(), want);
        got += *m;
    }
    EXPECT_EQ(got, content);
    EXPECT_TRUE(d->peer->WaitEnded());
    EXPECT_EQ(d->peer->CloseCode(), 1000) << "a whole upload ends normally";
    const std::string log = FinishHire();
    EXPECT_NE(log.find("[file b.txt exists in target agent host, create a new file  b.txt_1700000000  with the newer "
                       "copy instead.]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("agent successfuly transfered the file."), std::string::npos) << log;
    EXPECT_NE(log.find("file transfer request completed."), std::string::npos) << log;
    EXPECT_NE(log.find("\n" + ProgressBar::Render(3, 2) + "\n"), std::string::npos) << "one plain final line: " << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << "no redraws off a terminal";
    EXPECT_EQ(conf->Report->LastUsage.load(), 3 * 128) << "a file read counts 128";
    EXPECT_TRUE(Eventually([&] { return Listening(); })) << "the ports open after the transfer";
}

TEST_F(ClientFiles, DownloadWritesTheAnnouncedBytesWithoutOverwritingData) {
    const struct {
        const char* name;
        std::optional<std::string> existing;
        bool renamed;
    } cases[] = {
        {"no local file", std::nullopt, false},
        {"an empty local file", std::string(), false},
        {"a local file with data", std::string("keep me"), true},
    };
    const std::string content = Bytes(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path local = dir / c.name;
        if (c.existing) WriteFile(local, *c.existing);
        auto conf2 = std::make_shared<conf::Config>(*conf);
        conf2->FileToDownload = "b.txt:" + local.string();
        conf2->LocalPort = "";  // no port: Hire returns after the transfer
        auto agent = std::make_shared<Client>(conf2, nullptr);
        ::testing::internal::CaptureStdout();
        auto hire = std::async(std::launch::async, [&] { agent->Hire(); });
        auto d = gw.Next("client");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->options.OperationType, OP_DOWNLOAD);
        d->peer->SendControl(ctl::C2("BIND000002"));
        Expect(*d->peer, "c3");
        d->peer->SendControl(ctl::D0("BIND000002"));
        EXPECT_EQ(d->peer->control.Take(), R"({"a1":"d1","a6":"b.txt","a2":"BIND000002"})");
        EXPECT_EQ(d->peer->control.Take(), R"({"a1":"d2","a2":"BIND000002"})") << "d2 after d1";
        d->peer->Send(content.substr(0, 128));  // data may come before c4 and d3
        d->peer->SendControl(ctl::C4("SESS000002", "BIND000002"));
        d->peer->SendControl(ctl::D3("300", "BIND000002"));
        d->peer->Send(content.substr(128, 128));
        d->peer->Send(content.substr(256));
        d->peer->EndNormally();
        ASSERT_EQ(hire.wait_for(kWait), std::future_status::ready);
        const std::string log = ::testing::internal::GetCapturedStdout();
        agent->Fire(FireDeadline{});

        fs::path written = local;
        if (c.renamed) {
            EXPECT_EQ(ReadFile(local), *c.existing) << "the file with data stays as it was";
            int found = 0;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().string().rfind(local.string() + "_", 0) == 0) written = e.path(), ++found;
            ASSERT_EQ(found, 1);
            EXPECT_NE(log.find(" exists. creating " + written.string() + " instead.."), std::string::npos) << log;
        }
        EXPECT_EQ(ReadFile(written), content);
        EXPECT_EQ(fs::status(written).permissions() & fs::perms::owner_exec, fs::perms::none);
        EXPECT_EQ(log.find("failed"), std::string::npos) << log;
        EXPECT_NE(log.find("file transfer request completed."), std::string::npos) << log;
        EXPECT_NE(log.find(ProgressBar::Render(300, 300)), std::string::npos) << log;
    }
}

TEST_F(ClientFiles, TransfersThatEndEarlyAreReportedAndTheAgentGoesOn) {
    const struct {
        const char* name;
        const char* op;
        std::function<void(Peer&)> gateway;  // after d0
        const char* logged;
    } cases[] = {
        {"upload: remote file cannot be opened", OP_UPLOAD,
         [](Peer& p) { p.SendControl(ctl::E1("BIND000001")); },
         "[file b.txt exception. ftp is now terminated.]"},
        {"download: remote file cannot be opened", OP_DOWNLOAD,
         [](Peer& p) { p.SendControl(ctl::E1("BIND000001")); },
         "[file b.txt exception. ftp is now terminated.]"},
        {"upload: connection ends before c4", OP_UPLOAD, [](Peer& p) { p.conn->Close(); },
         "the upload's connection ended before the gateway established the transfer."},
        {"download: connection ends before d3", OP_DOWNLOAD,
         [](Peer& p) {
             p.SendControl(ctl::C4("SESS000001", "BIND000001"));
             p.EndNormally();
         },
         "failed: the connection ended before the file size was announced."},
        {"download: size is not a number", OP_DOWNLOAD,
         [](Peer& p) {
             p.SendControl(ctl::C4("SESS000001", "BIND000001"));
             p.SendControl(ctl::D3("12x", "BIND000001"));
         },
         "[file size err: strconv.ParseInt: parsing \"12x\": invalid syntax exception. ftp is now terminated.]"},
        {"download: cut short", OP_DOWNLOAD,
         [](Peer& p) {
             p.SendControl(ctl::C4("SESS000001", "BIND000001"));
             p.SendControl(ctl::D3("300", "BIND000001"));
             p.Send(Bytes(100));
             p.EndNormally();
         },
         "failed: received 100 of 300 bytes. the file is incomplete."},
    };
    WriteFile(dir / "a.txt", Bytes(10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conf2 = std::make_shared<conf::Config>(*conf);
        conf2->LocalPort = FreePort();
        if (std::string(c.op) == OP_UPLOAD) conf2->FileToUpload = (dir / "a.txt").string() + ":b.txt";
        else conf2->FileToDownload = "b.txt:" + (dir / "got.txt").string();
        auto agent = std::make_shared<Client>(conf2, nullptr);
        ::testing::internal::CaptureStdout();
        auto hire = std::async(std::launch::async, [&] { agent->Hire(); });
        auto d = gw.Next("client");
        ASSERT_TRUE(d);
        d->peer->SendControl(ctl::C2("BIND000001"));
        Expect(*d->peer, "c3");
        d->peer->SendControl(ctl::D0("BIND000001"));
        Expect(*d->peer, "d1");
        c.gateway(*d->peer);
        const bool ended = hire.wait_for(kWait) == std::future_status::ready;
        if (!ended) d->peer->conn->Close();
        hire.wait();
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ended) << "the transfer still waits: " << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("file transfer request completed."), std::string::npos) << log;
        EXPECT_NE(log.find("client is listening on port# " + conf2->LocalPort), std::string::npos) << log;
        EXPECT_TRUE(d->peer->WaitEnded()) << "the connection is closed";
        EXPECT_FALSE(fs::exists(dir / "got.txt")) << "a failed download leaves no file of its own";
        EXPECT_EQ(agent->ExitStatus(), 1) << "a failed transfer shows in the exit status";
        agent->Fire(FireDeadline{});
        fs::remove(dir / "got.txt");
    }
}

TEST_F(ClientFiles, ASettingWithoutAColonIsRefusedBeforeAnyDial) {
    const std::string up = (dir / "a.txt").string();
    WriteFile(up, "x");
    conf->FileToUpload = up;
    conf->FileToDownload = "nocolon";
    StartHire();
    const std::string log = FinishHire();
    EXPECT_EQ(gw.Count("client"), 0);
    EXPECT_NE(log.find("[the setting -fup \"" + up + "\" is not <local path>:<remote name>; the transfer is skipped.]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[the setting -fdw \"nocolon\" is not <remote name>:<local path>; the transfer is skipped.]"),
              std::string::npos)
        << log;
    EXPECT_TRUE(Listening());
}

TEST_F(ClientFiles, UploadCompletesBeforeTheDownloadIsDialled) {
    WriteFile(dir / "a.txt", "");
    conf->FileToUpload = (dir / "a.txt").string() + ":b.txt";
    conf->FileToDownload = "b.txt:" + (dir / "c.txt").string();
    StartHire();
    auto up = Negotiate(OP_UPLOAD);
    ASSERT_TRUE(up);
    Expect(*up->peer, "d1");
    up->peer->SendControl(ctl::C4("SESS000001", "BIND000001"));
    EXPECT_TRUE(up->peer->WaitEnded());
    EXPECT_EQ(up->peer->CloseCode(), 1000) << "an empty file is a whole upload";
    EXPECT_EQ(up->peer->data.Size(), 0u);

    auto down = Negotiate(OP_DOWNLOAD);
    ASSERT_TRUE(down);
    Expect(*down->peer, "d1");
    Expect(*down->peer, "d2");
    down->peer->SendControl(ctl::C4("SESS000002", "BIND000001"));
    down->peer->SendControl(ctl::D3("0", "BIND000001"));
    down->peer->EndNormally();
    const std::string log = FinishHire();
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dir / "c.txt"));
    EXPECT_EQ(fs::file_size(dir / "c.txt"), 0u);
}

TEST(ProgressBar, RedrawsOnATerminalAndWritesOneLineElsewhere) {
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal);
        std::string out;
        ProgressBar bar([&](const std::string& s) { out += s; }, terminal);
        bar.Add(10);  // before the start: counted, not drawn
        EXPECT_EQ(out, "");
        bar.Start(40);
        for (int i = 0; i < 30; ++i) bar.Add(1);
        bar.Finish();
        bar.Add(5);
        bar.Finish();
        const std::string last = ProgressBar::Render(40, 40);
        if (terminal) {
            EXPECT_EQ(out.rfind("\n\n\r" + ProgressBar::Render(10, 40), 0), 0u) << out;
            EXPECT_EQ(out.substr(out.size() - last.size() - 2), "\r" + last + "\n") << out;
        } else {
            EXPECT_EQ(out, last + "\n");
        }
    }
    EXPECT_EQ(ProgressBar::Render(0, 0), ProgressBar::Render(1, 1)) << "nothing to send is done";
    EXPECT_EQ(ProgressBar::Render(3, 2), ProgressBar::Render(2, 2));
    EXPECT_EQ(ProgressBar::Render(1, 4), "[" + std::string(10, '#') + std::string(30, '-') + "] 25%");
}

TEST(TransferSetting, FirstTwoFieldsOfAColonSeparatedValue) {
    EXPECT_FALSE(SplitTransferSetting("a.txt"));
    auto n = SplitTransferSetting("a.txt:b.txt:c");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->first, "a.txt");
    EXPECT_EQ(n->second, "b.txt");
    n = SplitTransferSetting("a.txt:");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->second, "");
}

}  // namespace
}  // namespace tq::core::test
