// The API mode's pure parts: the context prefix, the -apt check and the
// settings as shown back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/agent_api_mode.h"
#include "api/agent_api_start.h"

namespace tq::api {
namespace {

// The last two dot-separated fields go and the rest is wrapped in slashes, so
// "v1.1beta.mirabel.1720" gives "/v1.1beta/". Text with fewer than three fields is kept whole:
// "a.b" gives "/a.b/", and empty text gives "//".
TEST(AgentApiParts, ContextPrefixCutsTheLastTwoFields) {
    struct Case {
        const char* version;
        const char* prefix;
    } cases[] = {
        {"v1.1beta.mirabel.1720", "/v1.1beta/"}, {"a.b.c", "/a/"}, {"a.b", "/a.b/"}, {"v2", "/v2/"}, {"", "//"},
    };
    for (const auto& c : cases) EXPECT_EQ(ContextPrefix(c.version), c.prefix) << c.version;
}

// 65535 is refused even though it fits in 16 bits, so the accepted range ends below it.
TEST(AgentApiParts, PortMustBeDecimal) {
    EXPECT_EQ(APIPort("17990"), 17990);
    for (const char* bad : {"", "x", "17990x", "-1", "65535", "0x10"})
        EXPECT_THROW(APIPort(bad), std::runtime_error) << bad;
    // The loop above already proves that "x" throws; this block pins the exact wording of the
    // message, which quotes the bad input.
    try {
        APIPort("x");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "initiate Agent API failed due to the error:strconv.Atoi: parsing \"x\": invalid syntax");
    }
}

TEST(AgentApiParts, ShownConfigHidesTheTokens) {
    conf::Config c;
    c.ClientType = "client";
    auto shown = nlohmann::json::parse(ShownConfig(c));
    EXPECT_EQ(shown.at("oauthToken"), "") << "an empty token stays empty";
    c.SetOAuthToken("secret-token");
    const std::string text = ShownConfig(c);
    // Searching the raw text instead of one field catches the token wherever it might turn up in
    // the output.
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text).at("oauthToken"), "********");
    EXPECT_EQ(nlohmann::json::parse(text).at("clientType"), "client");
}

}  // namespace
}  // namespace tq::api
