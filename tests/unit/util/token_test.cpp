#include "util/token.h"

#include <gtest/gtest.h>

#include "pki_fixture.h"
#include "util/base64.h"

namespace tq::util {
namespace {

using namespace std::chrono_literals;

class TokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto& pki = test::TestPki();
        test::SetCache(pki.passphrase.c_str());
        cert_.LoadKeypair(pki.b64("agent.crt"), pki.b64("agent.key"));
        id_ = pki.file("agent.id");
    }
    // Message and signature of a cell token, as the bearer of the key makes them.
    static std::pair<std::string, std::string> signedToken(const std::string& token) {
        std::string msg = Base64Encode(token);
        return {msg, cert_.CreateSignatureByPvkStr(msg)};
    }
    static std::string errorOf(const std::string& sig, const std::string& msg) {
        try {
            cert_.ValidateToken(sig, msg, 60);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    static inline Cert cert_;
    static inline std::string id_;
};

TEST_F(TokenTest, LayoutOfTimestampAndCellToken) {
    auto at = Clock::time_point(1767225600s);
    EXPECT_EQ(timeStampText(id_, at), id_ + ". 1767225600");
    std::string a = timeStampEnc(id_, at), b = timeStampEnc(id_, at);
    EXPECT_EQ(a.size(), 128u);
    EXPECT_NE(a, b);
    auto decoded = timeStampDec(b);
    EXPECT_EQ(decoded.Identity, id_);
    EXPECT_EQ(decoded.Created, at);
    std::string token = cellToken(id_);
    EXPECT_EQ(token.size(), 165u);
    EXPECT_EQ(token.substr(0, 37), id_ + ".");
}

TEST_F(TokenTest, IdentityOfWrongLengthCannotBeSealed) {
    std::string shortId = id_.substr(1);
    EXPECT_THROW(timeStampEnc(shortId), std::runtime_error);
    EXPECT_EQ(cert_.EncryptV2(shortId), "");
    std::string sealed = cert_.EncryptV2(id_);
    EXPECT_EQ(cert_.Decrypt(sealed).substr(0, 37), id_ + ".");
}

TEST_F(TokenTest, ValidateTokenOutcomes) {
    std::string other = "11111111-2222-4333-8444-555555555555";
    auto fresh = signedToken(cellToken(id_));
    auto old59 = signedToken(cellToken(id_, Clock::now() - 59min));
    auto old61 = signedToken(cellToken(id_, Clock::now() - 61min));
    std::string inner = cellToken(id_).substr(37);
    auto swappedSigned = signedToken(other + "." + inner);
    EXPECT_EQ(cert_.ValidateToken(fresh.second, fresh.first, 60), id_);
    EXPECT_EQ(cert_.ValidateToken(old59.second, old59.first, 60), id_);
    EXPECT_EQ(errorOf(old61.second, old61.first).rfind("token has expired on ", 0), 0u);
    EXPECT_EQ(errorOf(swappedSigned.second, swappedSigned.first), "token mismatched.");
    EXPECT_EQ(errorOf(fresh.second, Base64Encode(other + "." + inner)), "invalid token.");
    EXPECT_EQ(errorOf("not base64!", fresh.first), "invalid token.");
    // Lifetimes past the clock's range hold rather than wrap into the past.
    EXPECT_EQ(cert_.ValidateToken(old61.second, old61.first, 1'000'000'000), id_);
    EXPECT_EQ(cert_.ValidateToken(old61.second, old61.first, INT64_MAX), id_);
    try {
        cert_.ValidateToken(fresh.second, fresh.first, INT64_MIN);
        ADD_FAILURE() << "a negative lifetime passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("token has expired on ", 0), 0u);
    }
    auto noDot = signedToken("nodot");
    EXPECT_EQ(errorOf(noDot.second, noDot.first), "invalid token format.");
}

TEST_F(TokenTest, ExpiryNamesTheDeadline) {
    auto made = Clock::now() - 61min;
    auto token = signedToken(cellToken(id_, made));
    auto deadline = Clock::time_point(std::chrono::duration_cast<std::chrono::seconds>(made.time_since_epoch())) + 60min;
    EXPECT_EQ(errorOf(token.second, token.first), "token has expired on " + TokenDeadlineText(deadline));
    std::time_t t = 0;  // a fixed instant in UTC shows the form
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(TokenDeadlineText(Clock::from_time_t(t + 86400 * 4)), "Mon Jan 5 00:00:00 UTC 1970");
}

TEST_F(TokenTest, ClientCredentials) {
    struct Case {
        std::string id, secret;
        bool ok;
    } cases[] = {
        {id_ + "\n", test::TestPki().passphrase, true},
        {id_, " " + test::TestPki().passphrase + " ", true},
        {id_, "wrong", false},
        {id_.substr(1), test::TestPki().passphrase, false},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(cert_.ValidateClientCreds(c.id, c.secret)) << c.id;
        } else {
            try {
                cert_.ValidateClientCreds(c.id, c.secret);
                ADD_FAILURE() << c.id;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "invalid client credential.");
            }
        }
    }
}

TEST_F(TokenTest, OneShotRoundTripAndBearerParts) {
    std::string oneShot = cert_.EncryptOneShotByBase64CertStr();
    std::string message = cert_.DecryptOneShotByBase64PvkStr(oneShot);
    EXPECT_EQ(Base64Decode(message).substr(0, 37), id_ + ".");
    EXPECT_EQ(cert_.DecryptOneShotByBase64PvkStr("AAAA"), "");
    EXPECT_EQ(cert_.ValidateToken(cert_.CreateSignatureByPvkStr(message), message, 60), id_);
}

}  // namespace
}  // namespace tq::util
