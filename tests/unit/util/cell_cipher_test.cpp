#include "util/cell_cipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "util/build_settings.h"
#include "util/hex.h"

namespace tq::util {
namespace {

TEST(CellCipher, RoundTripsWholeBlocksWithFreshIvAndTrims) {
    struct Case {
        std::string plain, back;
    } cases[] = {
        {"", ""},
        {std::string(16, 'a'), std::string(16, 'a')},
        {" \t" + std::string(44, 'x') + "\n ", std::string(44, 'x')},
    };
    for (const auto& c : cases) {
        std::string a = cellEnc(c.plain), b = cellEnc(c.plain);
        EXPECT_EQ(a.size(), 2 * (16 + c.plain.size()));
        EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(a, b);
        EXPECT_EQ(cellDec(HexDecode(a)), c.back);
    }
}

TEST(CellCipher, LengthErrors) {
    struct Case {
        bool encrypt;
        size_t len;
        const char* error;
    } cases[] = {
        {true, 35, "plaintext is not a multiple of the block size"},
        {false, 15, "ciphertext too short"},
        {false, 40, "ciphertext is not a multiple of the block size"},
    };
    for (const auto& c : cases) {
        try {
            c.encrypt ? cellEnc(std::string(c.len, 'a')) : cellDec(std::string(c.len, 'a'));
            ADD_FAILURE() << c.len;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// The openssl command is an independent reader of the enciphered form.
TEST(CellCipher, OpensslDecryptsTheEncipheredForm) {
    std::string plain = "0123456789abcdef0123456789ABCDEF";
    std::string hex = cellEnc(plain);
    std::string cmd = "printf '%s' " + hex.substr(32) + " | xxd -r -p | openssl enc -d -aes-128-cbc -nopad -K " +
                      HexEncode(CellKey()) + " -iv " + hex.substr(0, 32);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128];
    size_t n = fread(buf, 1, sizeof buf, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), plain);
}

}  // namespace
}  // namespace tq::util
