// The settings record of one role. Built on the starting thread; afterwards
// shared by every thread of the role: the token and the service key are
// replaced under a lock, the usage counter is atomic, the other fields are
// read-only (a dial writes its per-dial fields into its own copy).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "schema/report.h"
#include "util/metrics.h"
#include "util/url.h"

namespace tq::util {
class Cert;
}

namespace tq::conf {

inline constexpr const char* REV = "v1.1beta.mirabel.1720";
// 100 times 356 days: the token refresh never comes due in practice.
inline constexpr int64_t DEFAULT_DURATION = 3075840000;

// A text that one thread may replace while others read it; copies take a
// snapshot of the value.
class GuardedText {
public:
    GuardedText() = default;
    GuardedText(const GuardedText& o) : value_(o.Get()) {}
    GuardedText& operator=(const GuardedText& o);
    std::string Get() const;
    void Set(std::string v);

private:
    mutable std::mutex mu_;
    std::string value_;
};

class Config {
public:
    util::Url GatewayHost;
    int64_t CompressionLevel = 0;
    std::string FileToUpload;
    std::string FileToDownload;
    std::string OperationType;
    std::string ResourceHost;
    std::string ResourcePorts;
    std::string ResourceAddress;
    std::string ResourceNetwork;
    bool VLAN = false;
    std::string Id;
    std::string BasicToken;
    std::string ClientType;
    std::string BindId;
    std::string TargetServerId;
    std::string LocalPort;
    std::string FuseModePort;
    std::string HealthPort;
    bool HealthAuth = false;
    util::Url Proxy;
    std::string Version;
    std::string ClientId;
    std::string ClientSecret;
    util::Url OAuthURL;
    util::Url ServiceURL;
    std::string Zone;
    std::string GroupID;
    int64_t Duration = 0;
    std::vector<std::string> WhiteList;
    std::vector<std::string> BlockList;
    std::shared_ptr<util::Cert> Cert;  // kept for the record's shape; unused
    std::string TLSKeyDir;
    std::string TLSCrtDir;
    // Shared by every copy of the record, so per-dial copies count into it.
    std::shared_ptr<schema::Report> Report = std::make_shared<schema::Report>();
    // The role's "/metrics" figures, shared by its copies as the usage counter is.
    std::shared_ptr<util::metrics::Registry> Metrics = std::make_shared<util::metrics::Registry>();
    std::string AdminId;
    std::string AdminSecret;
    bool Debug = false;
    std::optional<std::vector<std::string>> Ip;  // nullopt: never set
    std::string GatewayID;
    std::string ReferenceID;

    std::string OAuthToken() const { return oauthToken_.Get(); }
    void SetOAuthToken(std::string t) { oauthToken_.Set(std::move(t)); }
    std::string PublicKey() const { return publicKey_.Get(); }
    void SetPublicKey(std::string k) { publicKey_.Set(std::move(k)); }

    // Why the latest service call on this record failed, and the setting
    // (a flag or an environment variable) that points at it; empty while
    // none did. Noted by the calls, read by the start to say why it ends.
    std::string ServiceFailure() const { return serviceFailure_.Get(); }
    std::string ServiceFailureSetting() const { return serviceFailureSetting_.Get(); }
    void NoteServiceFailure(std::string cause, std::string setting) const {
        serviceFailureSetting_.Set(std::move(setting));
        serviceFailure_.Set(std::move(cause));
    }

    bool IsValidSettings() const { return isValidSettings_; }
    void SetValidSettings(bool v) { isValidSettings_ = v; }

    // The wire form: named members in their fixed order.
    nlohmann::ordered_json ToJSON() const;
    std::string JSONText() const;  // compact text of ToJSON()
    // Member names matched without regard to case, unknown members ignored,
    // absent members leave the field empty. Throws on a member of the wrong type.
    static Config FromJSON(const nlohmann::json& j);
    static Config FromJSONText(const std::string& text);

private:
    GuardedText oauthToken_;
    GuardedText publicKey_;
    mutable GuardedText serviceFailure_;
    mutable GuardedText serviceFailureSetting_;
    bool isValidSettings_ = false;
};

using ConfigPtr = std::shared_ptr<Config>;

}  // namespace tq::conf
