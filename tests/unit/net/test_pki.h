// A throw-away certificate authority for tests: an EC P-256 self-signed
// certificate valid for "localhost" and 127.0.0.1, acting as its own root.
// Made fresh in memory; nothing is committed.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tq::net::testing {

// Certificate and private key as PEM text. The certificate is its own root, so a client that takes
// certPem as its roots accepts a server that presents it.
struct TestCert {
    std::string certPem;
    std::string keyPem;
};

// Takes over `b` and frees it. The text is copied first because BIO_get_mem_data only points into
// the BIO's own buffer.
inline std::string bioText(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

inline TestCert makeTestCert(const std::string& commonName = "localhost",
                             const std::string& san = "DNS:localhost,IP:127.0.0.1") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Version numbers count from zero, so 2 means X.509 v3, the version that may carry the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago until a day ahead, so a slightly slow clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // Issuer equal to subject is what makes the certificate self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(x, key, EVP_sha256()) == 0) throw std::runtime_error("test certificate signing failed");
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, x);
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    X509_free(x);
    EVP_PKEY_free(key);
    return {bioText(cb), bioText(kb)};
}

inline std::string writeTempFile(const std::string& content, const std::string& suffix) {
    char path[] = "/tmp/tq-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    // mkstemp reserved a unique name; renaming keeps it and adds the suffix. The caller removes
    // the file.
    std::string p = std::string(path) + suffix;
    std::rename(path, p.c_str());
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

}  // namespace tq::net::testing
