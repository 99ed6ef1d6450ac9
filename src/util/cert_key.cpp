// Private key loading: legacy-encrypted PEM and encrypted PKCS#8, the
// passphrase cache and the prompt, the pair check and the TLS material.
#include <memory>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "util/base64.h"
#include "util/cert.h"
#include "util/log.h"
#include "util/passphrase.h"
#include "util/pem.h"
#include "util/root_cert.h"
#include "util/trim.h"

namespace tq::util {

namespace {

constexpr const char* kNotEncrypted =
    ". The key is not encrypted; encrypt it with a passphrase: openssl pkcs8 -topk8 -v2 aes-256-cbc -in <key file> "
    "-out <new key file>";

// PKCS#1 DER of a legacy-encrypted block.
PKeyPtr pkcs1Key(const PemBlock& block, std::string_view passphrase) {
    std::string der;
    try {
        der = DecryptPemBlock(block, passphrase);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("decrypt failed: ") + e.what());
    }
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PrivateKey moves p past the bytes it consumed, which the length check below depends on;
    // der itself must stay alive until then.
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
    if (!key) throw std::runtime_error("parse private key failed. " + OsslError("malformed PKCS#1 key"));
    // Handed to its owner before the check, so that the throw below does not leave the key behind.
    PKeyPtr owned = OwnKey(key);
    // If the DER holds 1200 bytes and the key ends at 1190, p stops ten bytes short of the end and
    // the block is refused.
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        throw std::runtime_error("parse private key failed. trailing data after the key");
    return owned;
}

// "ENCRYPTED PRIVATE KEY": PKCS#8 EncryptedPrivateKeyInfo, as openssl genrsa
// with a cipher and openssl req write.
PKeyPtr pkcs8Key(const PemBlock& block, std::string_view passphrase) {
    auto p = reinterpret_cast<const unsigned char*>(block.Bytes.data());
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(d2i_X509_SIG(nullptr, &p, long(block.Bytes.size())),
                                                            X509_SIG_free);
    if (!sig) throw std::runtime_error("decrypt failed: " + OsslError("malformed PKCS#8 encrypted key"));
    const std::string pass(passphrase);
    // A wrong passphrase fails the padding or the parse of the decrypted
    // bytes; either way it is the passphrase.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        PKCS8_decrypt(sig.get(), pass.c_str(), int(pass.size())), PKCS8_PRIV_KEY_INFO_free);
    if (!info) {
        // Drops what the failed decryption left in the thread's OpenSSL error queue, so that it
        // cannot turn up in the text of a later, unrelated error.
        ERR_clear_error();
        throw std::runtime_error("decrypt failed: decryption password incorrect");
    }
    EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
    if (!key) throw std::runtime_error("parse private key failed. " + OsslError("malformed PKCS#8 key"));
    PKeyPtr owned = OwnKey(key);
    // PKCS#8 can wrap keys of other algorithms, so the type is checked after parsing. The PKCS#1
    // path needs no such check, as it asks for RSA when decoding.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        throw std::runtime_error("parse private key failed. the key is not an RSA key");
    return owned;
}

bool isPkcs8(const PemBlock& block) { return block.Type == "ENCRYPTED PRIVATE KEY"; }

// The key's block, when it is one that a passphrase opens.
PemBlock encryptedKeyBlock(std::string_view pem) {
    std::string_view rest;
    // Judges the one block PemDecode returns; what is left in rest is ignored, so a key behind
    // another block is not found.
    auto block = PemDecode(pem, rest);
    if (!block) throw std::runtime_error("no key found");
    if (!isPkcs8(*block) && !IsEncryptedPemBlock(*block))
        throw std::runtime_error(std::string("decrypt failed: no DEK-Info header in block") + kNotEncrypted);
    return *block;
}

}  // namespace

PKeyPtr parsePvtKey(std::string_view pem, std::string_view passphrase) {
    const PemBlock block = encryptedKeyBlock(pem);
    const std::string pass = TrimSpace(passphrase);
    // encryptedKeyBlock has let through just two kinds, so whatever is not PKCS#8 here carries the
    // legacy encryption that pkcs1Key expects.
    return isPkcs8(block) ? pkcs8Key(block, pass) : pkcs1Key(block, pass);
}

LoadedKey Cert::LoadPrivateKey(const std::string& base64Key) {
    std::string pem = Base64Decode(base64Key);
    encryptedKeyBlock(pem);  // no passphrase opens a key that is missing or not encrypted: no prompt
    // A prompt that throws and a passphrase that does not open the key each use up one of the
    // three attempts. The reasons go to the debug log; the final error does not carry them.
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
        // Reached once the passphrase has opened the key, so a failed one is not cached here. The
        // members are set after it, and a load that throws leaves the previously loaded key in
        // place.
        CachePassphrase(passphrase);
        privateKey_ = key;
        rawPrivateKey_ = base64Key;
        return {passphrase, key};
    }
    throw std::runtime_error("faild in passphrase decryption.");
}

std::string Cert::LoadKeypair(const std::string& base64Cert, const std::string& base64Key) {
    // The certificate goes first because SubjectSerial() below reads leaf_, and gives an empty
    // text without it.
    LoadPublicCrt(base64Cert);
    std::string passphrase = LoadPrivateKey(base64Key).Passphrase;
    // The pair check: text encrypted for the certificate is decrypted with the private key just
    // loaded. The result is dropped, since a throw from Decrypt is what stops the load.
    Decrypt(EncryptV2(SubjectSerial()));
    return passphrase;
}

std::string Cert::GetDecryptedPrivateKey() const { return RsaKeyPem(privateKey_.get()); }

TlsMaterial Cert::GetTLSConfigFromBase64Keys() const {
    TlsMaterial m{CertPem(leaf_.get()), RsaKeyPem(privateKey_.get()), getRawRootCert()};
    std::string_view rest;
    auto block = PemDecode(m.RootPem, rest);
    auto p = block ? reinterpret_cast<const unsigned char*>(block->Bytes.data()) : nullptr;
    // Parsed to prove that the root is usable; the object is then discarded and the caller
    // receives the PEM text. No PEM block and undecodable bytes both end as a null root and the
    // same error.
    X509Ptr root = block ? OwnX509(d2i_X509(nullptr, &p, long(block->Bytes.size()))) : nullptr;
    ERR_clear_error();
    if (!root) throw std::runtime_error("failed to parse root certificate");
    return m;
}

}  // namespace tq::util
