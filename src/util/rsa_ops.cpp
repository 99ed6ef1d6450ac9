/*
 * Wraps OpenSSL's RSA encryption and signing so that callers pass and receive plain strings and
 * see failures as exceptions. Both OAEP directions share oaepContext, which fixes the digests and
 * the label, so what one side encrypts the other can decrypt. Output is produced in two calls, the
 * first asking for the size and the second filling a buffer that is then cut to the real length.
 */
#include "util/rsa_ops.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "util/ossl.h"
#include "util/token.h"

namespace tq::util {
namespace {

using PCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

PCtx oaepContext(EVP_PKEY* key, bool encrypt) {
    if (!key) throw std::runtime_error("no key");
    PCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    // The direction must be initialised before the padding, and the padding before the OAEP
    // digests, as OpenSSL refuses these settings otherwise.
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        throw std::runtime_error(OsslError("OAEP set-up failed"));
    size_t n = std::strlen(KO_LBEL);
    // The context takes ownership of the label when set0 succeeds, so it needs memory from
    // OPENSSL_malloc and is freed here only on failure.
    auto* label = static_cast<unsigned char*>(OPENSSL_malloc(n));
    std::memcpy(label, KO_LBEL, n);
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, int(n)) <= 0) {
        OPENSSL_free(label);
        throw std::runtime_error(OsslError("OAEP set-up failed"));
    }
    return ctx;
}

}  // namespace

// A null key gives false, and so does a key restricted to RSA-PSS, which has an id of its own.
bool IsRsaKey(EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

std::string OaepEncrypt(EVP_PKEY* key, std::string_view plain) {
    PCtx ctx = oaepContext(key, true);
    size_t n = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, bytes(plain), plain.size()) <= 0)
        throw std::runtime_error(OsslError("encryption failed"));
    std::string out(n, '\0');
    // OAEP with SHA-256 costs 66 bytes of the modulus, so a 2048-bit key takes at most 256 - 66 =
    // 190 bytes of plain text.
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes(plain), plain.size()) <= 0)
        throw std::runtime_error(OsslError("message too long for RSA key size"));
    out.resize(n);
    return out;
}

std::string OaepDecrypt(EVP_PKEY* key, std::string_view cipher) {
    PCtx ctx = oaepContext(key, false);
    size_t n = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, bytes(cipher), cipher.size()) <= 0)
        throw std::runtime_error(OsslError("decryption error"));
    std::string out(n, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes(cipher), cipher.size()) <= 0) {
        OsslError("");
        throw std::runtime_error("decryption error");
    }
    // The first call gave only an upper bound; the plain text is usually shorter, and without the
    // cut it would end in zero bytes.
    out.resize(n);
    return out;
}

std::string SignSha256(EVP_PKEY* key, std::string_view message) {
    if (!key) throw std::runtime_error("no private key loaded");
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    size_t n = 0;
    // pctx belongs to ctx and is released with it, so it must not be freed separately.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, bytes(message), message.size()) != 1)
        throw std::runtime_error(OsslError("signing failed"));
    std::string sig(n, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(message), message.size()) != 1)
        throw std::runtime_error(OsslError("signing failed"));
    sig.resize(n);
    return sig;
}

void VerifySha256(EVP_PKEY* key, std::string_view message, std::string_view signature) {
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
        throw std::runtime_error(OsslError("verification set-up failed"));
    // Only 1 means a match: 0 is a wrong signature and a negative value an error, and both end in
    // the same exception.
    if (EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) != 1) {
        OsslError("");
        throw std::runtime_error("verification error");
    }
}

}  // namespace tq::util
