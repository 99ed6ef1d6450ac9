// RSA primitives of tokens: OAEP (SHA-256, label "kolib") and PKCS#1 v1.5
// signatures over SHA-256. Pure functions on shared read-only keys, any thread.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace tq::util {

// Each throws std::runtime_error with the library's reason.
std::string OaepEncrypt(EVP_PKEY* publicKey, std::string_view plain);
std::string OaepDecrypt(EVP_PKEY* privateKey, std::string_view cipher);
std::string SignSha256(EVP_PKEY* privateKey, std::string_view message);
void VerifySha256(EVP_PKEY* publicKey, std::string_view message, std::string_view signature);

bool IsRsaKey(EVP_PKEY* key);

}  // namespace tq::util
