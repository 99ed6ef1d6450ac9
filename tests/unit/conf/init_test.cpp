/*
 * Checks how Init turns the map of command settings into the shared Config. Each test builds a
 * small map with makeMap, keyed by setting name and holding the flag's name and a typed value.
 * Good maps are checked field by field. Bad ones must throw a runtime_error with an exact text,
 * which mostly names the flag or setting at fault.
 */
#include "conf/init.h"

#include <gtest/gtest.h>

namespace tq::conf {
namespace {

// A settings map holding only what the test sets; absent keys read as
// empty, 0 or false.
SettingsMap makeMap(std::initializer_list<std::tuple<std::string, std::string, SettingValue>> entries) {
    SettingsMap m;
    // A key given twice keeps its last entry. The value's type matters as much as its content,
    // since Init refuses a setting of the wrong type.
    for (const auto& [key, flag, value] : entries) m[key] = std::make_shared<Setting>(Setting{flag, value});
    return m;
}

TEST(Init, BuildsTheSharedSettings) {
    auto c = Init(makeMap({{"_md", "mod", std::string("client")},
                           {"_wl", "wtl", std::string("a,,b")},
                           {"_bl", "bkl", std::string("10.0.0.5")},
                           {"_px", "pxy", std::string("http://proxy.local:8080")},
                           {"_tk", "tkn", std::string("tok")},
                           {"_sc", "shc", true},
                           {"_cp", "cps", int64_t{-2}}}));
    EXPECT_EQ(c->ClientType, "client");
    EXPECT_EQ(c->Version, REV);
    // An empty piece between two commas is kept as an entry, whereas a wholly empty setting gives
    // an empty list, as checked at the end of this test.
    EXPECT_EQ(c->WhiteList, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(c->BlockList, (std::vector<std::string>{"10.0.0.5"}));
    // Host includes the port.
    EXPECT_EQ(c->Proxy.Host, "proxy.local:8080");
    EXPECT_EQ(c->OAuthToken(), "tok");
    EXPECT_TRUE(c->HealthAuth);
    EXPECT_EQ(c->CompressionLevel, -2);
    EXPECT_EQ(c->Duration, 3075840000);
    EXPECT_FALSE(c->IsValidSettings());
    // The map doesn't turn on TLS, so no key path is set.
    EXPECT_TRUE(c->TLSKeyDir.empty());

    c = Init(makeMap({{"_wl", "wtl", std::string("0.0.0.0/0,::/0")}}));
    EXPECT_EQ(c->WhiteList, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    c = Init(makeMap({{"_wl", "wtl", std::string()}}));
    EXPECT_TRUE(c->WhiteList.empty());  // an empty list allows nothing
}

TEST(Init, FailuresNameTheSetting) {
    // An empty text marks a map that must be accepted. Compression levels run from -2, used in the
    // test above, to 9, so -3 and 10 fall just outside. The string "3" is refused, not converted,
    // and TLS needs both of its paths.
    const std::pair<SettingsMap, std::string> cases[] = {
        {makeMap({{"_cp", "cps", int64_t{9}}}), ""},
        {makeMap({{"_cp", "cps", int64_t{-3}}}), "compression ration is out-of-range."},
        {makeMap({{"_cp", "cps", int64_t{10}}}), "compression ration is out-of-range."},
        {makeMap({{"_cp", "cps", std::string("3")}}), "incompatible flag (compression) type. want integer."},
        {makeMap({{"_tl", "tls", true}, {"_pc", "tlb", std::string("c.pem")}}), "missing TLS key path -tlp."},
        {makeMap({{"_tl", "tls", true}, {"_pk", "tlp", std::string("k.pem")}}), "missing TLS certificate path -tlb."},
        {makeMap({{"_px", "pxy", std::string("http://h:port")}}), R"(parse "http://h:port": invalid port ":port" after host)"},
        {makeMap({{"_md", "mod", int64_t{5}}}), "incompatible flag (mod) type. want string."},
        {makeMap({{"_sc", "shc", std::string("yes")}}), "incompatible flag (shc) type. want bool."},
    };
    for (const auto& [m, text] : cases) {
        SCOPED_TRACE(text);
        if (text.empty()) {
            EXPECT_NO_THROW(Init(m));
            continue;
        }
        try {
            Init(m);
            // Reached only if Init didn't throw. An exception that isn't a runtime_error gets past
            // the catch and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
}

TEST(Init, TLSPathsAreKept) {
    // "_pk" fills TLSKeyDir and "_pc" fills TLSCrtDir. The paths are stored as typed, and the test
    // creates neither file.
    auto c = Init(makeMap({{"_tl", "tls", true}, {"_pk", "tlp", std::string("k.pem")}, {"_pc", "tlb", std::string("c.pem")}}));
    EXPECT_EQ(c->TLSKeyDir, "k.pem");
    EXPECT_EQ(c->TLSCrtDir, "c.pem");
}

}  // namespace
}  // namespace tq::conf
