// The plain records the health output serialises: copies of the role maps
// taken at one request. Value types, any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/timefmt.h"

namespace tq::core {

struct ConfigDetails {
    std::string ID;
    std::string BindID;
    std::string TargetID;
    std::string GroupID;
    nlohmann::ordered_json ToJSON() const;  // "id", "bindId", "targetId", "groupId"
};

struct SessionDetails {
    std::string SessionID;
    ConfigDetails ServerConfig;
    ConfigDetails ClientConfig;
    util::TimePoint TimeCreated;
    nlohmann::ordered_json ToJSON() const;  // "sessionId", "serverConfig", "clientConfig", "timeCreated"
};

struct ClientPool {
    std::string ClientID;
    ConfigDetails ClientConfig;
    util::TimePoint TimeCreated;
    nlohmann::ordered_json ToJSON() const;  // "bindId", "clientConfig", "timeCreated"
};

struct SuperConns {
    std::string ServerID;
    ConfigDetails SuperConfig;
    util::TimePoint TimeCreated;
    std::string IP;
    std::optional<util::TimePoint> LastPong;
    nlohmann::ordered_json ToJSON() const;  // "serverId", "bindId", "timeCreated", "ip", "lastPong"
};

struct ServerPool {
    std::string BindID;
    std::string OwnerID;
    util::TimePoint TimeCreated;
    nlohmann::ordered_json ToJSON() const;  // "bindId", "owerId", "timeCreated"
};

struct ServerSConnList {
    std::string Header;
    std::optional<util::TimePoint> TimeCreated;
    nlohmann::ordered_json ToJSON() const;  // "header", "timeCreated"
};

}  // namespace tq::core
