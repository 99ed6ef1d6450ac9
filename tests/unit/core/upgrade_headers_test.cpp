/*
 * Checks how an agent's settings travel in the headers of a dial. One settings object is encoded
 * into a header value and parsed back, and the same object then feeds the header sets of the
 * client, data and super dials. The map keys that appear in those headers are tested separately
 * for their format and for collisions.
 */
#include "core/tunnel/upgrade_headers.h"

#include <gtest/gtest.h>

#include "core/gateways/keys.h"
#include "util/base64.h"

namespace tq::core {
namespace {

conf::Config sampleSettings() {
    conf::Config c;
    c.GatewayHost = util::Url::Parse("wss://gw.example:8443/agent");
    c.CompressionLevel = -2;
    c.OperationType = "b0";
    c.ResourceAddress = "127.0.0.1:7990";
    c.ResourceNetwork = "tcp";
    c.VLAN = true;
    c.Id = "client-1";
    c.SetOAuthToken("tok");
    c.ClientType = "client";
    c.TargetServerId = "server-1";
    c.GroupID = "grp";
    c.Version = conf::REV;
    c.Ip = std::vector<std::string>{"10.0.0.5", "fe80::1"};
    c.ReferenceID = "3";
    c.ResourceHost = "never-sent";
    return c;
}

TEST(KoOptions, IsBase64OfTheSettingsJSONAndReadsBack) {
    auto c = sampleSettings();
    auto value = KoOptions(c);
    EXPECT_EQ(util::Base64Decode(value), c.JSONText());
    // Comparing the JSON texts covers the whole wire form at once; the single fields below guard
    // against a value that is lost in both texts alike.
    auto back = ParseKoOptions(value);
    EXPECT_EQ(back.JSONText(), c.JSONText());
    EXPECT_EQ(back.OAuthToken(), "tok");
    EXPECT_EQ(back.CompressionLevel, -2);
    EXPECT_EQ(back.GatewayHost.Host, "gw.example:8443");
    EXPECT_EQ(back.ResourceHost, "");  // not part of the wire form
}

TEST(KoOptions, MalformedValuesFail) {
    for (const std::string& v : std::vector<std::string>{"@@@", "e30", util::Base64Encode("{"), util::Base64Encode(R"({"id":5})")})
        EXPECT_ANY_THROW(ParseKoOptions(v)) << v;
}

TEST(DialHeaders, EachDialKindCarriesItsHeaders) {
    auto c = sampleSettings();
    const std::string key = GatewayKey("gw-1", "0");
    auto client = DialHeaders(c, DialKind::Client);
    EXPECT_EQ(client.fields().size(), 1u);
    EXPECT_EQ(client.get("ko-options"), KoOptions(c));
    auto data = DialHeaders(c, DialKind::Data, key);
    EXPECT_EQ(data.get("X-CF-APP-INSTANCE"), "gw-1:0");
    EXPECT_FALSE(data.has("X_SUB_ID"));
    auto super = DialHeaders(c, DialKind::Super, key);
    EXPECT_EQ(super.get("X-CF-APP-INSTANCE"), "gw-1:0");
    EXPECT_EQ(super.get("X_SUB_ID"), "gw-1:0");
}

TEST(Keys, GatewayKeyHasTheColonSuperKeyHasNone) {
    EXPECT_EQ(GatewayKey("gw", "2"), "gw:2");
    EXPECT_EQ((SuperKey{"srv", "2", "grp"}.Joined()), "srv2grp");
    // Plain joining turns both triples into "srv-110g1", so MapKey has to keep the field borders
    // or two different servers would share one map entry.
    EXPECT_NE((SuperKey{"srv-1", "10", "g1"}.MapKey()), (SuperKey{"srv-11", "0", "g1"}.MapKey()));
}

}  // namespace
}  // namespace tq::core
