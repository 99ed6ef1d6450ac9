// Hire and Fire: the only test of this program that serves the process-wide
// route table, so its routes belong to this one gateway (and it can run only
// once per process).
#include <gtest/gtest.h>

#include "gateway_fixture.h"

namespace tq::core::test {
namespace {

using GatewayHire = GatewayFixture;

TEST_F(GatewayHire, ServesAgentsOnTheFusePortUntilFire) {
    const std::string port = FreePort();
    gw->_conf->FuseModePort = port;
    gw->Hire();  // settings not accepted: nothing starts
    EXPECT_FALSE(net::defaultServeMux().registered("/agent"));
    gw->_conf->SetValidSettings(true);
    gw->Hire();
    const std::string url = "ws://127.0.0.1:" + port + "/agent";
    std::unique_ptr<Peer> super;
    ASSERT_TRUE(Eventually([&] {
        try {
            super = DialAgent(url, SuperSettings("srv1", "r1", "g1"));
            return true;
        } catch (const std::exception&) {
            return false;  // the listener task has not bound yet
        }
    }));
    ASSERT_TRUE(Eventually([&] { return gw->_adm_conn.Len() == 1; }));
    gw->Fire();
    EXPECT_TRUE(super->WaitEnded());
    EXPECT_THROW(DialAgent(url, SuperSettings("srv1", "r2", "g1")), std::exception);
}

}  // namespace
}  // namespace tq::core::test
