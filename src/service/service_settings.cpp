#include "service_settings.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace tq::service {

namespace {

[[noreturn]] void bad(const std::string& key, const std::string& why) {
    throw std::runtime_error("settings: " + key + ": " + why);
}

std::string text(const YAML::Node& n, const std::string& key, const std::string& fallback = "") {
    if (!n) return fallback;
    if (!n.IsScalar()) bad(key, "must be a text");
    return n.as<std::string>();
}

int64_t positive(const YAML::Node& n, const std::string& key, int64_t fallback) {
    if (!n) return fallback;
    int64_t v = 0;
    if (!n.IsScalar() || !YAML::convert<int64_t>::decode(n, v) || v <= 0) bad(key, "must be a positive whole number");
    return v;
}

std::vector<std::string> texts(const YAML::Node& n, const std::string& key) {
    std::vector<std::string> out;
    if (!n) return out;
    if (!n.IsSequence()) bad(key, "must be a list of texts");
    for (const auto& e : n) out.push_back(text(e, key));
    return out;
}

std::string sha256Hex(const YAML::Node& n, const std::string& key) {
    std::string h = text(n, key);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    if (h.size() != 64 || !std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isxdigit(c); }))
        bad(key, "must be 64 hex digits (the SHA-256 of the secret)");
    return h;
}

std::string fileIn(const std::filesystem::path& base, const std::string& name) {
    if (name.empty()) return name;
    std::filesystem::path p(name);
    return (p.is_absolute() ? p : base / p).string();
}

void readListen(ServiceSettings& s, const YAML::Node& root) {
    std::string listen = text(root["listen"], "listen", s.ListenHost + ":" + s.ListenPort);
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) bad("listen", "must be host:port");
    s.ListenHost = listen.substr(0, colon);
    if (s.ListenHost.size() >= 2 && s.ListenHost.front() == '[') s.ListenHost = s.ListenHost.substr(1, s.ListenHost.size() - 2);
    s.ListenPort = listen.substr(colon + 1);
}

void readTokens(ServiceSettings& s, const YAML::Node& root, const std::filesystem::path& base) {
    const YAML::Node t = root["tokens"];
    if (!t) return;
    if (!t.IsMap()) bad("tokens", "must be a map");
    if (const YAML::Node list = t["sha256"]) {
        if (!list.IsSequence()) bad("tokens.sha256", "must be a list");
        for (const auto& e : list) s.TokenSha256.push_back(sha256Hex(e, "tokens.sha256"));
    }
    if (const YAML::Node bound = t["agents"]) {
        if (!bound.IsSequence()) bad("tokens.agents", "must be a list");
        for (const auto& e : bound) {
            AgentToken entry{sha256Hex(e["sha256"], "tokens.agents.sha256"), texts(e["ids"], "tokens.agents.ids")};
            if (entry.Ids.empty()) bad("tokens.agents.ids", "must name the agent ids the token is issued for");
            s.AgentTokens.push_back(std::move(entry));
        }
    }
    s.ProviderCertFile = fileIn(base, text(t["provider_cert"], "tokens.provider_cert"));
    s.ProviderTokenMinutes = positive(t["provider_minutes"], "tokens.provider_minutes", s.ProviderTokenMinutes);
}

void readAgents(ServiceSettings& s, const YAML::Node& root) {
    const YAML::Node a = root["agents"];
    if (!a) return;
    if (!a.IsSequence()) bad("agents", "must be a list");
    for (const auto& e : a) {
        AgentEntry entry{text(e["id"], "agents.id"), texts(e["groups"], "agents.groups")};
        if (entry.Id.empty()) bad("agents.id", "is required");
        s.Agents.push_back(std::move(entry));
    }
}

void readOAuth(ServiceSettings& s, const YAML::Node& root) {
    const YAML::Node o = root["oauth"];
    if (!o) return;
    if (!o.IsMap()) bad("oauth", "must be a map");
    s.IssuedTokenSeconds = positive(o["token_seconds"], "oauth.token_seconds", s.IssuedTokenSeconds);
    if (const YAML::Node clients = o["clients"]) {
        if (!clients.IsSequence()) bad("oauth.clients", "must be a list");
        for (const auto& e : clients) {
            ClientEntry c{text(e["id"], "oauth.clients.id"), sha256Hex(e["secret_sha256"], "oauth.clients.secret_sha256"),
                          texts(e["agents"], "oauth.clients.agents")};
            if (c.Id.empty()) bad("oauth.clients.id", "is required");
            s.Clients.push_back(std::move(c));
        }
    }
}

// A SQLite path is taken from the settings file's folder like every other file.
void readStore(ServiceSettings& s, const YAML::Node& root, const std::filesystem::path& base) {
    const std::string store = text(root["store"], "store", "sqlite:tq-service.db");
    if (store.rfind("sqlite:", 0) == 0) {
        if (store.size() == 7) bad("store", "sqlite: needs a file name");
        s.Store = "sqlite:" + fileIn(base, store.substr(7));
    } else if (store.rfind("postgresql://", 0) == 0 || store.rfind("postgres://", 0) == 0) {
        s.Store = store;
    } else {
        bad("store", "must be sqlite:<path> or postgresql://user@host:port/db");
    }
}

}  // namespace

ServiceSettings ServiceSettings::Load(const std::string& path) {
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::Exception& e) {
        throw std::runtime_error("settings: " + path + ": " + e.what());
    }
    if (!root.IsMap()) throw std::runtime_error("settings: " + path + ": the file must hold a map");
    const auto base = std::filesystem::absolute(path).parent_path();
    ServiceSettings s;
    readListen(s, root);
    if (const YAML::Node tls = root["tls"]) {
        s.TlsCertFile = fileIn(base, text(tls["cert"], "tls.cert"));
        s.TlsKeyFile = fileIn(base, text(tls["key"], "tls.key"));
        if (s.TlsCertFile.empty() || s.TlsKeyFile.empty()) bad("tls", "needs both cert and key");
    }
    s.Zone = text(root["zone"], "zone");
    if (s.Zone.empty()) bad("zone", "is required");
    const YAML::Node id = root["identity"];
    if (!id || !id.IsMap()) bad("identity", "is required (cert and key)");
    s.IdentityCertFile = fileIn(base, text(id["cert"], "identity.cert"));
    s.IdentityKeyFile = fileIn(base, text(id["key"], "identity.key"));
    s.IdentityPassphraseEnv = text(id["passphrase_env"], "identity.passphrase_env");
    if (s.IdentityCertFile.empty() || s.IdentityKeyFile.empty()) bad("identity", "needs both cert and key");
    readTokens(s, root, base);
    readAgents(s, root);
    readOAuth(s, root);
    s.HandshakeMinutes = positive(root["handshake_minutes"], "handshake_minutes", s.HandshakeMinutes);
    s.GatewayExpirySeconds =
        positive(root["gateway_expiry_seconds"], "gateway_expiry_seconds", s.GatewayExpirySeconds);
    readStore(s, root, base);
    if (const YAML::Node admin = root["admin"]) {
        if (!admin.IsMap()) bad("admin", "must be a map");
        s.AdminTokenSha256 = sha256Hex(admin["token_sha256"], "admin.token_sha256");
    }
    return s;
}

}  // namespace tq::service
