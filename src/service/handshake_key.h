// The service identity: its certificate (served to agents) and private key
// (opens their handshakes). Loaded once on the starting thread; any thread
// may use the const methods afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/ossl.h"

namespace tq::service {

class HandshakeKey {
public:
    // The certificate must verify against the trusted root and match the
    // key. Throws std::runtime_error naming what failed.
    static HandshakeKey Load(const std::string& certFile, const std::string& keyFile, const std::string& passphrase);

    const std::string& CertPem() const { return certPem_; }

    // The handshake value sealed in `sealed` (RSA-OAEP of its cell token), after
    // checking that the cell timestamp names the same value and is at most
    // `minutes` old. Throws std::runtime_error with the reason.
    std::string Open(std::string_view sealed, int64_t minutes) const { return Check(Unseal(sealed), minutes); }
    // The two steps: the cell token, and the check of one (its value).
    std::string Unseal(std::string_view sealed) const;
    static std::string Check(const std::string& cellToken, int64_t minutes);

private:
    std::string certPem_;
    util::PKeyPtr key_;
};

std::string ReadTextFile(const std::string& path);  // throws naming the file

}  // namespace tq::service
