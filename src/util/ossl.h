// Owning handles for OpenSSL objects and the text of OpenSSL's last error.
// Handles are values; an object is shared read-only across threads only where
// OpenSSL allows it (keys and certificates do).
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tq::util {

struct OsslFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::shared_ptr<X509>;
using X509ReqPtr = std::shared_ptr<X509_REQ>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

inline X509Ptr OwnX509(X509* p) { return X509Ptr(p, OsslFree{}); }
inline X509ReqPtr OwnReq(X509_REQ* p) { return X509ReqPtr(p, OsslFree{}); }
inline PKeyPtr OwnKey(EVP_PKEY* p) { return PKeyPtr(p, OsslFree{}); }

// Reason of the most recent OpenSSL failure on this thread (queue cleared),
// or `fallback` when OpenSSL recorded none.
std::string OsslError(const std::string& fallback);

// PEM text of a certificate / unencrypted PKCS#1 "RSA PRIVATE KEY".
std::string CertPem(X509* cert);
std::string RsaKeyPem(EVP_PKEY* key);

}  // namespace tq::util
