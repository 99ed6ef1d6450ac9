#include "util/base64.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace tq::util {
namespace {

TEST(Base64, StandardPaddedForms) {
    struct Case {
        std::string plain, text;
    } cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"\xff\xfe", "//4="}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.plain), c.text);
        EXPECT_EQ(Base64Decode(c.text), c.plain);
    }
    EXPECT_EQ(Base64Decode("QUJD\r\nQQ==\n"), "ABCA");
}

TEST(Base64, MalformedTextNamesTheByte) {
    struct Case {
        std::string text;
        size_t at;
    } cases[] = {{"QQ", 0}, {"QQ=", 3}, {"Q===", 1}, {"QQ==QQ==", 4}, {"QU!D", 2}, {"QQ=A", 2}};
    for (const auto& c : cases) {
        try {
            Base64Decode(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "illegal base64 data at input byte " + std::to_string(c.at)) << c.text;
        }
    }
}

TEST(Hex, RoundTripAndErrors) {
    EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
    EXPECT_EQ(HexDecode("01AB"), "\x01\xab");
    EXPECT_THROW(HexDecode("abc"), std::runtime_error);
    EXPECT_THROW(HexDecode("zz"), std::runtime_error);
}

}  // namespace
}  // namespace tq::util
