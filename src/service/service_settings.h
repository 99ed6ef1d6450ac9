// The settings of tq-service, read once from its YAML file on the starting
// thread and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tq::service {

struct AgentEntry {
    std::string Id;
    std::vector<std::string> Groups;
};

// A static token issued for agents: accepted only when presented for one of
// its ids.
struct AgentToken {
    std::string Sha256;  // lower-case hex
    std::vector<std::string> Ids;
};

// A client of the token endpoint; only the SHA-256 of its secret is kept.
// The tokens it is issued are bound to `Agents` when that names any.
struct ClientEntry {
    std::string Id;
    std::string SecretSha256;  // lower-case hex
    std::vector<std::string> Agents;
};

struct ServiceSettings {
    std::string ListenHost = "127.0.0.1";
    std::string ListenPort = "8443";
    std::string TlsCertFile;  // both empty: plain HTTP
    std::string TlsKeyFile;
    std::string Zone;
    std::string IdentityCertFile;  // PEM, issued under the trusted root
    std::string IdentityKeyFile;   // PEM, plain or legacy-encrypted
    std::string IdentityPassphraseEnv;  // variable holding the key's passphrase
    std::vector<std::string> TokenSha256;  // accepted static tokens bound to no agent, lower-case hex
    std::vector<AgentToken> AgentTokens;
    std::string ProviderCertFile;  // bearer tokens signed by this certificate's key
    int64_t ProviderTokenMinutes = 60;
    std::vector<AgentEntry> Agents;
    std::vector<ClientEntry> Clients;
    int64_t IssuedTokenSeconds = 1200;
    int64_t HandshakeMinutes = 10;  // how old a handshake may be
    // "sqlite:<absolute path>" or a postgresql:// address; default: the
    // file tq-service.db beside the settings file.
    std::string Store;
    // A gateway instance that has not reported for this long is left out
    // of the gateway list (three report periods).
    int64_t GatewayExpirySeconds = 180;
    // The admin page's credential, as SHA-256 hex; empty: the page is off.
    std::string AdminTokenSha256;

    // Relative file names are taken from the folder of `path`. Throws
    // std::runtime_error naming the offending key.
    static ServiceSettings Load(const std::string& path);
};

}  // namespace tq::service
