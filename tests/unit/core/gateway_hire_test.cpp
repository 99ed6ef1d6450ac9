// Hire and Fire: the gateway's own route table and listener, bound before
// Hire returns; Fire leaves no task, connection or map entry behind, and
// another gateway record of the process can serve the same routes after it.
#include <gtest/gtest.h>

#include "gateway_fixture.h"
#include "util/tasks.h"

namespace tq::core::test {
namespace {

using GatewayHire = GatewayFixture;

TEST_F(GatewayHire, ServesAgentsOnTheFusePortUntilFireThenAnotherRecordTakesOver) {
    const std::string port = FreePort();
    gw->Config()->FuseModePort = port;
    gw->Hire();  // settings not accepted: nothing starts
    EXPECT_FALSE(View().Routed("/agent"));
    gw->Config()->SetValidSettings(true);
    gw->Hire();
    const std::string url = "ws://127.0.0.1:" + port + "/agent";
    // Bound before Hire returned.
    auto super = DialAgent(url, SuperSettings("srv1", "r1", "g1"));
    auto cli = DialAgent(url, ClientSettings("cli1", "srv1", "g1"));
    EXPECT_EQ(cli->NextControl().Code(), "b1");
    ASSERT_TRUE(Eventually([&] { return View().Supers().Len() == 1 && View().Clients().Len() == 1; }));
    EXPECT_GT(View().Tasks(), 0u);

    gw->Fire(FireDeadline{});
    EXPECT_TRUE(super->WaitEnded());
    EXPECT_TRUE(cli->WaitEnded());
    EXPECT_EQ(View().Tasks(), 0u);
    EXPECT_EQ(View().Supers().Len() + View().Clients().Len() + View().Sessions().Len(), 0u);
    EXPECT_THROW(DialAgent(url, SuperSettings("srv1", "r2", "g1")), std::exception);

    // A second record of the process, on the same port and routes.
    auto next = std::make_shared<Gateway>(gw->Config(), [](net::ResponseWriter& w, const net::Request&,
                                                           const schema::Report&,
                                                           const std::map<std::string, SessionDetails>&,
                                                           const std::vector<SuperConns>&,
                                                           const std::vector<ClientPool>&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           int64_t) { w.write("health"); });
    next->Hire();
    auto again = DialAgent(url, SuperSettings("srv1", "r1", "g1"));
    EXPECT_TRUE(Eventually([&] { return GatewayView{*next}.Supers().Len() == 1; }));
    next->Fire(FireDeadline{});
    EXPECT_TRUE(again->WaitEnded());
    EXPECT_EQ(GatewayView{*next}.Tasks(), 0u);
}

}  // namespace
}  // namespace tq::core::test
