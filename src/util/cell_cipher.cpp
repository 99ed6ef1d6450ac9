/*
 * Encrypts whole 16-byte blocks into the hex text of a random IV followed by AES-128-CBC
 * ciphertext, and decrypts the raw octets of the same layout. The two directions do not mirror
 * each other: a caller must turn the hex back into bytes before decrypting. Both fetch and check
 * the key anew on each call, then share one cipher routine; nothing is kept between calls.
 */
#include "util/cell_cipher.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/build_settings.h"
#include "util/hex.h"
#include "util/trim.h"

namespace tq::util {
namespace {

constexpr size_t kBlock = 16;

std::string checkedKey() {
    std::string key = CellKey();
    // OpenSSL reads 16 bytes from the bare key pointer and learns no length, so a shorter string
    // would be read past its end.
    if (key.size() != kBlock)
        throw std::runtime_error("crypto/aes: invalid key size " + std::to_string(key.size()));
    return key;
}

// Runs AES-128-CBC without padding over whole blocks.
std::string cbc(bool encrypt, const std::string& key, std::string_view iv, std::string_view in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    auto v = reinterpret_cast<const unsigned char*>(iv.data());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("cipher set-up failed");
    // Must come before the update: with padding on, decryption holds back the last block for a
    // final call that is not made here.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string out(in.size(), '\0');
    int n = 0;
    if (!in.empty() &&
        EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) != 1)
        throw std::runtime_error("cipher failed");
    return out;
}

}  // namespace

std::string cellEnc(std::string_view plaintext) {
    if (plaintext.size() % kBlock != 0) throw std::runtime_error("plaintext is not a multiple of the block size");
    std::string key = checkedKey();
    std::string iv(kBlock, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), int(kBlock)) != 1)
        throw std::runtime_error("random source failed");
    return HexEncode(iv + cbc(true, key, iv, plaintext));
}

std::string cellDec(std::string_view enciphered) {
    std::string key = checkedKey();
    if (enciphered.size() < kBlock) throw std::runtime_error("ciphertext too short");
    // 48 bytes split into a 16-byte IV and a 32-byte body; exactly 16 bytes leave an empty body
    // and give an empty text.
    auto iv = enciphered.substr(0, kBlock);
    auto body = enciphered.substr(kBlock);
    if (body.size() % kBlock != 0) throw std::runtime_error("ciphertext is not a multiple of the block size");
    return TrimSpace(cbc(false, key, iv, body));
}

}  // namespace tq::util
