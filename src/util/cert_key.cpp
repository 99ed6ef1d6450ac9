// Private key loading: legacy-encrypted PEM, the passphrase cache and the
// prompt, the pair check and the TLS material.
#include <stdexcept>

#include <openssl/err.h>

#include "util/base64.h"
#include "util/cert.h"
#include "util/log.h"
#include "util/passphrase.h"
#include "util/pem.h"
#include "util/root_cert.h"
#include "util/trim.h"

namespace tq::util {

PKeyPtr parsePvtKey(std::string_view pem, std::string_view passphrase) {
    std::string_view rest;
    auto block = PemDecode(pem, rest);
    if (!block) throw std::runtime_error("no key found");
    std::string der;
    try {
        der = DecryptPemBlock(*block, TrimSpace(passphrase));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("decrypt failed: ") + e.what());
    }
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
    if (!key) throw std::runtime_error("parse private key failed. " + OsslError("malformed PKCS#1 key"));
    PKeyPtr owned = OwnKey(key);
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        throw std::runtime_error("parse private key failed. trailing data after the key");
    return owned;
}

LoadedKey Cert::LoadPrivateKey(const std::string& base64Key) {
    std::string pem = Base64Decode(base64Key);
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string passphrase;
        if (auto cached = ReadCachedPassphrase()) {
            passphrase = *cached;
        } else {
            DbgLog("the client secret has not been cached. continue request the passphrase.");
            try {
                passphrase = ReadPassphraseLine(
                    [] { InfoLog(" - Specify the passphrase for this private key, followed by the \"return\" key."); });
            } catch (const std::exception& e) {
                DbgLog(e.what());
                continue;
            }
        }
        PKeyPtr key;
        try {
            key = parsePvtKey(pem, passphrase);
        } catch (const std::exception& e) {
            DbgLog(e.what());
            continue;
        }
        CachePassphrase(passphrase);
        privateKey_ = key;
        rawPrivateKey_ = base64Key;
        return {passphrase, key};
    }
    throw std::runtime_error("faild in passphrase decryption.");
}

std::string Cert::LoadKeypair(const std::string& base64Cert, const std::string& base64Key) {
    LoadPublicCrt(base64Cert);
    std::string passphrase = LoadPrivateKey(base64Key).Passphrase;
    Decrypt(EncryptV2(SubjectSerial()));
    return passphrase;
}

std::string Cert::GetDecryptedPrivateKey() const { return RsaKeyPem(privateKey_.get()); }

TlsMaterial Cert::GetTLSConfigFromBase64Keys() const {
    TlsMaterial m{CertPem(leaf_.get()), RsaKeyPem(privateKey_.get()), getRawRootCert()};
    std::string_view rest;
    auto block = PemDecode(m.RootPem, rest);
    auto p = block ? reinterpret_cast<const unsigned char*>(block->Bytes.data()) : nullptr;
    X509Ptr root = block ? OwnX509(d2i_X509(nullptr, &p, long(block->Bytes.size()))) : nullptr;
    ERR_clear_error();
    if (!root) throw std::runtime_error("failed to parse root certificate");
    return m;
}

}  // namespace tq::util
