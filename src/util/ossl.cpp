/*
 * Encodes certificates and keys as PEM through a memory BIO and turns OpenSSL's error queue into
 * exception text.
 */
#include "util/ossl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace tq::util {
namespace {

std::string drain(BIO* bio) {
    char* data = nullptr;
    // The bytes belong to the BIO, so they are copied before it is freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(n));
    BIO_free(bio);
    return out;
}

}  // namespace

std::string OsslError(const std::string& fallback) {
    unsigned long code = ERR_peek_last_error();
    // Emptied so that a later failure does not report this one.
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fallback;
}

std::string CertPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !cert || PEM_write_bio_X509(bio, cert) != 1) {
        // BIO_free accepts null, so one branch serves each failure.
        BIO_free(bio);
        throw std::runtime_error(OsslError("certificate encoding failed"));
    }
    return drain(bio);
}

std::string RsaKeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !key ||
        PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        throw std::runtime_error(OsslError("private key encoding failed"));
    }
    return drain(bio);
}

}  // namespace tq::util
