// Certificate and key texts as they arrive from flags and files: PEM walking,
// DER certificate chains verified against a root, legacy-encrypted key blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "util/base64.h"
#include "util/cert.h"
#include "util/pem.h"

namespace {

// A throw-away self-signed root, so that verification gets past the root pool.
void makeRoot() {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* root = X509_new();
    // X.509 versions count from zero, so 2 makes a v3 certificate.
    X509_set_version(root, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(root), 1);
    X509_gmtime_adj(X509_getm_notBefore(root), 0);
    // Offsets are seconds from now: 86400 gives the root one day of validity.
    X509_gmtime_adj(X509_getm_notAfter(root), 86400);
    X509_set_pubkey(root, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(root), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz root"), -1, -1, 0);
    X509_set_issuer_name(root, X509_get_subject_name(root));
    // Signing comes last because the signature covers the version, serial, dates, key and names
    // set above.
    X509_sign(root, key, EVP_sha256());
    // The process id keeps fuzzers running side by side from overwriting each other's root.
    std::string path = "/tmp/cert_text_fuzz_root_" + std::to_string(getpid()) + ".pem";
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, root);
    std::fclose(f);
    setenv("TQ_ROOT_CERT_FILE", path.c_str(), 1);
    // The certificate holds its own reference to the key, so both are released here.
    X509_free(root);
    EVP_PKEY_free(key);
}

}  // namespace

// libFuzzer calls this once before the first input, so the root's path is in the environment by
// then.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    using tq::util::Cert;
    try { Cert::AgentCertVerify(text); } catch (const std::exception&) {}
    try { Cert::ParseCRT(text); } catch (const std::exception&) {}
    try { Cert::ParseCSR(text); } catch (const std::exception&) {}
    try { tq::util::parsePvtKey(text, "fuzz"); } catch (const std::exception&) {}
    // A fresh Cert per input keeps state in the object from reaching the next one.
    try { Cert().LoadPublicCrt(text); } catch (const std::exception&) {}
    std::string_view rest = text;
    // PemDecode stands outside any try, so an exception from it ends the run as a crash. The loop
    // stops at the first empty result and relies on rest moving past each block.
    while (auto block = tq::util::PemDecode(rest, rest)) {
        if (tq::util::IsEncryptedPemBlock(*block)) {
            try { tq::util::DecryptPemBlock(*block, "fuzz"); } catch (const std::exception&) {}
        }
    }
    try { tq::util::Base64Decode(text); } catch (const std::exception&) {}
    return 0;
}
