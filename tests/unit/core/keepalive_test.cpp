#include "core/tunnel/keepalive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "net/ws/frame.h"
#include "util/tasks.h"
#include "unit/core/ws_pair.h"

namespace tq::core {
namespace {

using namespace std::chrono_literals;

AgentPtr gatewayAgent(const WSocketPtr& conn) {
    auto opts = std::make_shared<conf::Config>();
    opts->Id = "agent-1";
    opts->ClientType = "server";
    return std::make_shared<Agent>(opts->Id, conn, opts);
}

// Polls until `done` holds; false after the bound (a hang guard, not a timing check).
template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

bool ended(const KeepAliveHandle& k) {
    return eventually([&] { return !k.Active(); });
}

TEST(KeepAlive, PingsTheAgentAndRecordsItsPongs) {
    auto p = test::MakeWsPair();
    auto agent = gatewayAgent(p.gw);
    std::atomic<int> emptyPings{0};
    // The agent side answers pings with pongs by default; count them through a handler that does the same.
    p.agent->SetPingHandler([&](const std::string& payload) {
        if (payload.empty()) ++emptyPings;
        p.agent->UnderlyingConn()->WriteControl(net::ws::PongMessage, payload, {});
    });
    auto agentReader = std::async(std::launch::async, [&] {
        try { p.agent->ReadMessage(); } catch (...) {}
    });
    // The gateway reads, so pong handlers run.
    auto gwReader = std::async(std::launch::async, [&] {
        try { p.gw->ReadMessage(); } catch (...) {}
    });
    test::Closer closer{p};
    EXPECT_FALSE(agent->LastPong.Load());
    auto before = std::chrono::system_clock::now();
    auto group = util::TaskGroup::Make("keepalive-test");
    auto k = KeepAlive(agent, *group, 20ms);
    ASSERT_TRUE(eventually([&] { return emptyPings >= 2 && agent->LastPong.Load(); }));
    EXPECT_GE(*agent->LastPong.Load(), before);

    k.Stop();
    EXPECT_FALSE(k.Active());
    const int sent = emptyPings;
    std::this_thread::sleep_for(60ms);
    EXPECT_LE(emptyPings, sent + 1) << "pings went on after Stop";  // one may have been on its way
    k.Stop();  // a second stop is harmless
    EXPECT_EQ(group->Join(1s), 0u);
}

TEST(KeepAlive, FailedPingClosesTheConnectionAndEndsIt) {
    auto p = test::MakeWsPair();
    auto agent = gatewayAgent(p.gw);
    auto gwReader = std::async(std::launch::async, [&] {
        try {
            p.gw->ReadMessage();
        } catch (...) {
        }
    });
    test::Closer closer{p};
    p.agent->Close();  // the peer vanishes; pings eventually fail to go out
    auto group = util::TaskGroup::Make("keepalive-test");
    auto k = KeepAlive(agent, *group, 10ms);
    ASSERT_TRUE(ended(k));
    // The keepalive closed the gateway's connection, which ended its reader.
    ASSERT_EQ(gwReader.wait_for(10s), std::future_status::ready);
    EXPECT_ANY_THROW(p.gw->WriteMessage(net::ws::BinaryMessage, "x"));
    k.Stop();  // after the end: nothing to stop
    EXPECT_EQ(group->Join(1s), 0u);
}

}  // namespace
}  // namespace tq::core
