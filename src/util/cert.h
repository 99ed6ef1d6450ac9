// One loaded identity: the agent's certificate (verified against the trusted
// root) and its private key, with the token operations on them. Loaded once
// on the starting thread; afterwards any thread may call the const methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/ossl.h"

namespace tq::util {

// Object identifiers of the private extensions; values are raw octets.
inline constexpr const char* KO_ROLE = "1.10.10.1";
inline constexpr const char* KO_ENVR = "1.20.10.1";
inline constexpr const char* KO_SCPE = "1.20.20.1";
inline constexpr const char* KO_MODE = "1.20.30.1";

// File below USER_MAIN() + CONFIG_MAIN holding the cached passphrase.
inline constexpr const char* CLIENT_SECRET_FILE = "client_secret";

struct CertExts {
    std::string Role;   // "role"
    std::string Env;    // "env"
    std::string Scope;  // "scope"
};

// Subject summary; JSON() writes every key, in this order.
struct CertDetail {
    std::string CommonName, Country, DNSName, EmailAddress, Locality, Organization,
        OrganizationalUnit, PostalCode, Province, StreetAddress, SerialNumber;
    CertExts Exts;
    std::string JSON() const;
};

// PEM material for a TLS server: the agent's certificate and its key
// unencrypted, and the trusted root for the client-verification pool.
struct TlsMaterial {
    std::string CertPem;
    std::string KeyPem;
    std::string RootPem;
};

struct LoadedKey {
    std::string Passphrase;
    PKeyPtr Key;
};

class Cert {
public:
    std::string Version;

    // All loaders throw std::runtime_error with the failure text.
    X509Ptr LoadPublicCrt(const std::string& base64Cert);
    LoadedKey LoadPrivateKey(const std::string& base64Key);
    std::string LoadKeypair(const std::string& base64Cert, const std::string& base64Key);

    static X509Ptr AgentCertVerify(std::string_view pem);
    static X509Ptr ParseCRT(std::string_view pem);
    static X509ReqPtr ParseCSR(std::string_view pem);

    TlsMaterial GetTLSConfigFromBase64Keys() const;
    CertExts GetExtensions() const;
    std::vector<std::string> GetScopeList() const;
    CertDetail GetCertDetail() const;

    // Token operations (see token.h for the layouts).
    std::string EncryptV2(const std::string& text) const;  // empty on failure (logged)
    std::string Decrypt(std::string_view cipher) const;    // throws
    std::string encryptByUUID(const std::string& identity) const;  // ends the process on failure
    std::string EncryptOneShotByBase64CertStr() const;             // ends the process on failure
    std::string DecryptOneShotByBase64PvkStr(const std::string& oneShot) const;  // "" on failure
    std::string CreateSignatureByPvkStr(const std::string& base64Message) const;  // ends the process on failure
    bool verifySignatureByPbkStr(const std::string& base64Message, const std::string& base64Sig) const;
    std::string ValidateToken(const std::string& signature, const std::string& message,
                              int64_t minutes) const;  // owner identity; throws
    void ValidateClientCreds(const std::string& clientId, const std::string& clientSecret) const;  // throws
    std::string GetDecryptedPrivateKey() const;

    // The subject serial-number attribute (the agent identity).
    std::string SubjectSerial() const;
    std::string IssuerCommonName() const;
    const X509Ptr& Leaf() const { return leaf_; }
    const PKeyPtr& PrivateKey() const { return privateKey_; }

private:
    PKeyPtr privateKey_;
    std::string rawPrivateKey_;
    X509Ptr leaf_;
};

// parsePvtKey: decrypts an RSA key with the passphrase (trimmed) and parses
// it. Taken: "RSA PRIVATE KEY" with the legacy PEM encryption (DEK-Info) and
// PKCS#8 "ENCRYPTED PRIVATE KEY"; an unencrypted block is refused with the
// openssl command that encrypts it. Throws "no key found",
// "decrypt failed: " + reason (a wrong passphrase: "decryption password
// incorrect", however the bytes fall) or "parse private key failed. " + reason.
PKeyPtr parsePvtKey(std::string_view pem, std::string_view passphrase);

// Path of the cached passphrase.
std::string ClientSecretPath();

}  // namespace tq::util
