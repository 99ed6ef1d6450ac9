// The gw:server's side of a connection against a raw WebSocket peer: the
// file-serving exchange in its order, refusals that end the connection,
// the b2 tunnel with VLAN addressing and one session per connection, and a
// Fire that leaves nothing behind.
#include <sys/stat.h>

#include <fstream>

#include "fire_log.h"
#include "gw_server_fixture.h"
#include "support/unanswered_port.h"

namespace tq::core::test {
namespace {

namespace fs = std::filesystem;

class GWServerExchange : public GWServerFixture {
protected:
    // A transfer connection up to its d1 answer: the peer and its bind id.
    std::pair<std::unique_ptr<Peer>, std::string> Ask(const std::string& op, const std::string& name) {
        auto p = Dial(ClientSettings(op));
        auto c2 = p->NextControl();
        EXPECT_EQ(c2.Code(), "c2");
        const std::string bindId = c2.Get("a2");
        p->SendControl(ctl::C3(bindId));
        EXPECT_EQ(p->NextControl().m, DecodeControlMessage(ctl::D0(bindId)).m);
        p->SendControl(ctl::D1(name, bindId));
        return {std::move(p), bindId};
    }
    void Write(const std::string& name, const std::string& content) { std::ofstream(folder / name) << content; }
};

TEST_F(GWServerExchange, DownloadSendsC4D3ThenTheFileIn128ByteMessagesThenCloses) {
    for (size_t size : {size_t{0}, size_t{300}}) {
        SCOPED_TRACE(size);
        const std::string content(size, 'z');
        Write("file.bin", content);
        auto [p, bindId] = Ask(OP_DOWNLOAD, "file.bin");
        auto c4 = p->NextControl();
        EXPECT_EQ(c4.Code(), "c4");
        p->SendControl(ctl::D2(bindId));
        EXPECT_EQ(p->NextControl().m, DecodeControlMessage(ctl::D3(std::to_string(size), bindId)).m);
        ASSERT_TRUE(p->WaitEnded());
        EXPECT_EQ(p->CloseCode(), 1000);
        std::vector<size_t> sizes;
        while (p->data.Size()) sizes.push_back(p->data.Take()->size());
        EXPECT_EQ(sizes, size ? std::vector<size_t>({128, 128, 44}) : std::vector<size_t>{});
        EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 0 && View().Clients().Len() == 0; }));
    }
}

TEST_F(GWServerExchange, RefusedNamesGetE1AndTheConnectionEnds) {
    for (const char* name : {"missing.bin", "/etc/hostname", "../x", "a/../../x"}) {
        SCOPED_TRACE(name);
        auto [p, bindId] = Ask(OP_DOWNLOAD, name);
        EXPECT_EQ(p->NextControl().m, DecodeControlMessage(ctl::E1(bindId)).m);
        EXPECT_TRUE(p->WaitEnded());
        EXPECT_TRUE(Eventually([&] { return View().Clients().Len() == 0; }));
    }
    // An empty name: no e1, the connection is closed.
    auto [p, bindId] = Ask(OP_UPLOAD, "");
    EXPECT_TRUE(p->WaitEnded());
    EXPECT_EQ(p->control.Size(), 0u);
}

TEST_F(GWServerExchange, UploadWritesTheMessagesAndRenamesOverData) {
    Write("taken.txt", "old");
    auto [fresh, freshBind] = Ask(OP_UPLOAD, "new.txt");
    auto [over, overBind] = Ask(OP_UPLOAD, "taken.txt");
    EXPECT_EQ(fresh->NextControl().Code(), "c4");
    auto e2 = over->NextControl();
    ASSERT_EQ(e2.Code(), "e2");
    EXPECT_EQ(e2.Get("a6").rfind("taken.txt_", 0), 0u);
    EXPECT_EQ(over->NextControl().Code(), "c4");
    fresh->Send(std::string(128, 'a'));
    fresh->Send(std::string(44, 'b'));
    over->Send("new");
    fresh->EndNormally();
    over->EndNormally();
    EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 0; }));
    EXPECT_EQ(fs::file_size(folder / "new.txt"), 172u);
    EXPECT_EQ(fs::file_size(folder / "taken.txt"), 3u);
    EXPECT_EQ(fs::file_size(folder / e2.Get("a6")), 3u);
    EXPECT_EQ(fs::status(folder / "new.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(GWServerExchange, VlanTunnelDialsTheClientsAddressAndTakesOneSession) {
    EchoResource vlan;
    conf->VLAN = true;
    auto settings = ClientSettings(OP_TCP);
    settings.ResourceAddress = "127.0.0.1:" + vlan.Port();
    auto p = Dial(settings);
    auto b1 = p->NextControl();
    ASSERT_EQ(b1.Code(), "b1");
    const std::string bindId = b1.Get("a2");
    p->Send("dropped before the session");
    p->SendControl(ctl::B2(bindId));
    auto b3 = p->NextControl();
    ASSERT_EQ(b3.Code(), "b3");
    p->SendControl(ctl::B2(bindId));  // no second session
    p->Send("ping");
    EXPECT_EQ(p->data.Take(), "ping");
    EXPECT_EQ(View().Sessions().Len(), 1u);
    EXPECT_EQ(conf->Report->LastUsage.load(), 4 + 128);  // a resource read counts its size
    // The client's end frees the session at once.
    p->EndNormally();
    EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 0 && View().Clients().Len() == 0; }));
}

TEST_F(GWServerExchange, FireLeavesNoTaskNorEntry) {
    auto p = Dial(ClientSettings(OP_TCP));
    auto b1 = p->NextControl();
    p->SendControl(ctl::B2(b1.Get("a2")));
    ASSERT_EQ(p->NextControl().Code(), "b3");
    gs->Fire(FireDeadline{});
    EXPECT_TRUE(p->WaitEnded());
    EXPECT_EQ(View().Tasks(), 0u);
    EXPECT_EQ(View().Sessions().Len(), 0u);
    EXPECT_EQ(View().Clients().Len(), 0u);
    EXPECT_THROW(Dial(ClientSettings(OP_TCP)), std::exception);
}

// The resource dial runs on the client's reader; a Fire while it waits for
// a resource that never answers ends it, and with it every task.
TEST_F(GWServerExchange, FireEndsAResourceDialNobodyAnswers) {
    ::tq::test::UnansweredPort silent;
    conf->ResourcePorts = silent.Port();
    auto p = Dial(ClientSettings(OP_TCP));
    auto b1 = p->NextControl();
    p->SendControl(ctl::B2(b1.Get("a2")));
    ASSERT_TRUE(Eventually([&] { return silent.DialInProgress(); }));
    const std::string out = LogOfFire("gw:server", [&] { gs->Fire(FireDeadline{}); });
    EXPECT_EQ(out.find("did not end"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to add resource for bindId: " + b1.Get("a2") + ". failed to establish the session."),
              std::string::npos)
        << out;
    EXPECT_EQ(View().Tasks(), 0u);
    EXPECT_TRUE(p->WaitEnded());
}

}  // namespace
}  // namespace tq::core::test
