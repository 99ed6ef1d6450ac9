/*
 * Loads the certificate and private key that identify the service and uses the key to open sealed
 * handshakes. Load hands out an object only after the certificate verifies and the key is shown to
 * match it. Opening a handshake is decryption followed by a check of the decrypted cell token, and
 * callers may run the two steps apart.
 */
#include "handshake_key.h"

#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/cert.h"
#include "util/rsa_ops.h"
#include "util/token.h"

namespace tq::service {

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

HandshakeKey HandshakeKey::Load(const std::string& certFile, const std::string& keyFile,
                                const std::string& passphrase) {
    HandshakeKey k;
    k.certPem_ = ReadTextFile(certFile);
    util::X509Ptr cert;
    try {
        cert = util::Cert::AgentCertVerify(k.certPem_);
    } catch (const std::exception& e) {
        throw std::runtime_error("identity certificate " + certFile + " is not trusted: " + e.what());
    }
    try {
        k.key_ = util::parsePvtKey(ReadTextFile(keyFile), passphrase);
    } catch (const std::exception& e) {
        throw std::runtime_error("identity key " + keyFile + ": " + e.what());
    }
    // Only 1 means equal keys; 0 and the negative results, such as differing key types, are all
    // refused by comparing with 1.
    if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), k.key_.get()) != 1)
        throw std::runtime_error("identity key " + keyFile + " does not belong to " + certFile);
    return k;
}

std::string HandshakeKey::Unseal(std::string_view sealed) const { return util::OaepDecrypt(key_.get(), sealed); }

std::string HandshakeKey::Check(const std::string& token, int64_t minutes) {
    // The split is at the first dot: "abc.xyz" gives the value "abc" and the timestamp part "xyz".
    const auto dot = token.find('.');
    if (dot == std::string::npos) throw std::runtime_error("invalid token format.");
    const std::string value = token.substr(0, dot);
    // No result is looked at here, so a timestamp that is too old or names another value has to
    // surface as an exception.
    util::verifyTimeStampDec(std::string_view(token).substr(dot + 1), value, minutes);
    return value;
}

}  // namespace tq::service
