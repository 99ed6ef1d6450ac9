/*
 * Makes and checks tokens that bind an identity to its creation time, and implements the Cert
 * methods that encrypt, sign and validate them. A token is the identity, a dot and an enciphered
 * timestamp that holds the identity again; checking undoes these layers and compares the two
 * identities. Failures are reported differently by method: some throw, some return an empty string
 * or false, and some end in Exit.
 */
#include "util/token.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "util/base64.h"
#include "util/cell_cipher.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/rsa_ops.h"
#include "util/strings.h"
#include "util/trim.h"

namespace tq::util {
namespace {

// Callers read the pieces by position, so an identity with a dot of its own would shift them.
// Empty input gives one empty piece.
std::vector<std::string> splitDots(std::string_view s) {
    std::vector<std::string> out;
    for (size_t dot; (dot = s.find('.')) != std::string_view::npos; s.remove_prefix(dot + 1))
        out.emplace_back(s.substr(0, dot));
    out.emplace_back(s);
    return out;
}

// Whole seconds as a clock instant, held within the clock's range: a
// lifetime of many centuries saturates instead of wrapping into the past.
Clock::time_point atSeconds(int64_t secs) {
    // The bound lies one second inside the clock's limit and serves both signs, so the conversion
    // to clock ticks cannot overflow.
    constexpr int64_t kMax = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    return Clock::time_point(std::chrono::seconds(std::clamp(secs, -kMax, kMax)));
}

Clock::time_point deadlineOf(Clock::time_point created, int64_t minutes) {
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(created.time_since_epoch()).count(), add = 0;
    // Five minutes after second 1000 is 1300. If the product or the sum overflows, the sign of
    // minutes picks the extreme, which atSeconds then clamps.
    if (__builtin_mul_overflow(minutes, int64_t{60}, &add) || __builtin_add_overflow(secs, add, &secs))
        secs = minutes < 0 ? INT64_MIN : INT64_MAX;
    return atSeconds(secs);
}

}  // namespace

std::string timeStampText(const std::string& identity, Clock::time_point at) {
    std::string digits = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
    // A ten-digit count such as 1700000000 gets one space to fill 11 characters; a count of 11
    // digits or more still gets one.
    size_t pad = digits.size() < 11 ? 11 - digits.size() : 1;
    return identity + "." + std::string(pad, ' ') + digits;
}

std::string timeStampEnc(const std::string& identity, Clock::time_point at) {
    return cellEnc(timeStampText(identity, at));
}

DecodedTimeStamp timeStampDec(std::string_view cellTimestamp) {
    auto pieces = splitDots(cellDec(HexDecode(cellTimestamp)));
    if (pieces.size() < 2) throw std::runtime_error("invalid token format.");
    int64_t secs = ParseDecimalInt(TrimSpace(pieces[1]));
    return {atSeconds(secs), pieces[0]};
}

std::string cellToken(const std::string& identity, Clock::time_point at) {
    return identity + "." + timeStampEnc(identity, at);
}

std::string TokenDeadlineText(Clock::time_point t) {
    std::time_t secs = Clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    // The text is built in two parts around the day because %d would print 2 as 02 and %e would
    // pad it with a space.
    char head[16], tail[64];
    std::strftime(head, sizeof head, "%a %b", &local);
    std::strftime(tail, sizeof tail, "%H:%M:%S %Z %Y", &local);
    return std::string(head) + " " + std::to_string(local.tm_mday) + " " + tail;
}

// Expiry is tested first, so a token that is both late and mismatched reports the expiry. A token
// is still accepted at the exact deadline.
void verifyTimeStampDec(std::string_view cellTimestamp, const std::string& expectedIdentity, int64_t minutes) {
    auto decoded = timeStampDec(cellTimestamp);
    auto deadline = deadlineOf(decoded.Created, minutes);
    if (Clock::now() > deadline) throw std::runtime_error("token has expired on " + TokenDeadlineText(deadline));
    if (decoded.Identity != expectedIdentity) throw std::runtime_error("token mismatched.");
}

std::string Cert::EncryptV2(const std::string& text) const {
    try {
        std::string token = cellToken(text);
        // The key stays owned by leaf_, so it is not freed here.
        EVP_PKEY* pub = leaf_ ? X509_get0_pubkey(leaf_.get()) : nullptr;
        if (!IsRsaKey(pub)) throw std::runtime_error("the certificate key is not an RSA key");
        try {
            return OaepEncrypt(pub, token);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("error during encrypting. ") + e.what());
        }
    } catch (...) {
        PanicRecovery(std::current_exception(), "EncryptV2");
        // encryptByUUID takes this empty result as the sign of failure.
        return {};
    }
}

std::string Cert::Decrypt(std::string_view cipher) const { return OaepDecrypt(privateKey_.get(), cipher); }

std::string Cert::encryptByUUID(const std::string& identity) const {
    std::string sealed = EncryptV2(TrimSpace(identity));
    if (sealed.empty()) {
        ErrLog("encryption failed.");
        Exit(0);
    }
    return Base64Encode(sealed);
}

std::string Cert::EncryptOneShotByBase64CertStr() const {
    try {
        return encryptByUUID(SubjectSerial());
    } catch (...) {
        PanicRecovery(std::current_exception(), "EncryptOneShotByBase64CertStr");
        // No return value follows, so Exit must not return.
        Exit(0);
    }
}

// The result is the Base64 form of the decrypted bytes, not the bytes themselves.
std::string Cert::DecryptOneShotByBase64PvkStr(const std::string& oneShot) const {
    try {
        return Base64Encode(Decrypt(Base64Decode(oneShot)));
    } catch (...) {
        PanicRecovery(std::current_exception(), "DecryptOneShotByBase64PvkStr");
        return {};
    }
}

std::string Cert::CreateSignatureByPvkStr(const std::string& base64Message) const {
    try {
        return Base64Encode(SignSha256(privateKey_.get(), Base64Decode(base64Message)));
    } catch (...) {
        PanicRecovery(std::current_exception(), "CreateSignatureByPvkStr");
        Exit(0);
    }
}

// The signature covers the decoded bytes, matching CreateSignatureByPvkStr. Malformed Base64 gives
// false without a log line, while a failed check is logged.
bool Cert::verifySignatureByPbkStr(const std::string& base64Message, const std::string& base64Sig) const {
    std::string message, signature;
    try {
        message = Base64Decode(base64Message);
        signature = Base64Decode(base64Sig);
    } catch (const std::exception&) {
        return false;
    }
    EVP_PKEY* pub = leaf_ ? X509_get0_pubkey(leaf_.get()) : nullptr;
    if (!IsRsaKey(pub)) return false;
    try {
        VerifySha256(pub, message, signature);
        return true;
    } catch (const std::exception& e) {
        ErrLog("signature failed validated", e.what());
        return false;
    }
}

std::string Cert::ValidateToken(const std::string& signature, const std::string& message, int64_t minutes) const {
    std::string token = Base64Decode(message);
    // The message is passed on still in Base64 because the callee decodes it itself. The token's
    // pieces are read only after this check.
    if (!verifySignatureByPbkStr(message, signature)) throw std::runtime_error("invalid token.");
    auto pieces = splitDots(token);
    if (pieces.size() < 2) throw std::runtime_error("invalid token format.");
    verifyTimeStampDec(pieces[1], pieces[0], minutes);
    return pieces[0];
}

void Cert::ValidateClientCreds(const std::string& clientId, const std::string& clientSecret) const {
    // A wrong id and a refused secret throw the same text, so the caller cannot tell them apart;
    // why the secret was refused goes to DbgLog.
    const std::runtime_error invalid("invalid client credential.");
    if (TrimSpace(clientId) != TrimSpace(SubjectSerial())) throw invalid;
    try {
        parsePvtKey(Base64Decode(rawPrivateKey_), TrimSpace(clientSecret));
    } catch (const std::exception& e) {
        DbgLog(e.what());
        throw invalid;
    }
}

}  // namespace tq::util
