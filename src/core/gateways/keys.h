// The composed keys that name gateway and server agent instances. Pure
// functions and values, any thread.
#pragma once

#include <string>

namespace tq::core {

// One gateway instance: sent in b4/b6 as a5 and in "X-CF-APP-INSTANCE".
inline std::string GatewayKey(const std::string& gatewayId, const std::string& referenceId) {
    return gatewayId + ":" + referenceId;
}

// One server agent instance: the key of a gateway's super connections. It is
// compared by its parts: joined, "srv-1"+"10"+"g1" and "srv-11"+"0"+"g1" would
// be one key, and a search by substring would take "srv-10" for "srv-1".
struct SuperKey {
    std::string Id;
    std::string ReferenceID;
    std::string GroupID;

    // The joined form, for logs and health output.
    std::string Joined() const { return Id + ReferenceID + GroupID; }
    // A text that differs whenever one of the parts differs: each part is
    // preceded by its length.
    std::string MapKey() const {
        std::string out;
        for (const std::string* part : {&Id, &ReferenceID, &GroupID}) {
            out += std::to_string(part->size());
            out += ':';
            out += *part;
        }
        return out;
    }
    // A super connection a client may be routed to: its server id and group.
    bool Serves(const std::string& serverId, const std::string& groupId) const {
        return Id == serverId && GroupID == groupId;
    }
    bool operator==(const SuperKey&) const = default;
};

}  // namespace tq::core
