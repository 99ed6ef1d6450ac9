/*
 * Wraps OpenSSL's random source, SHA-256 and constant-time comparison, giving bytes as hex text so
 * that they can be kept and compared as strings.
 */
#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "util/hex.h"

namespace tq::service {

std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    // Throwing here keeps the zero-filled buffer from being returned as a random value.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("random source failed");
    return util::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha-256 failed");
    return util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool SameSecret(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp reads the same number of bytes from both, so the sizes must be equal first;
    // texts of different length are simply unequal.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tq::service
