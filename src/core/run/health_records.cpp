/*
 * Turns the health records into JSON objects, with the nested configurations rendered by their own
 * ToJSON. The ordered type keeps keys as listed, so reordering a list changes the output.
 */
#include "core/run/health_records.h"

namespace tq::core {

using nlohmann::ordered_json;
using util::FormatRFC3339Nano;

ordered_json ConfigDetails::ToJSON() const {
    // Each inner pair starts with a string, which makes the library build an object instead of an
    // array.
    return {{"id", ID}, {"bindId", BindID}, {"targetId", TargetID}, {"groupId", GroupID}};
}

ordered_json SessionDetails::ToJSON() const {
    return {{"sessionId", SessionID},
            {"serverConfig", ServerConfig.ToJSON()},
            {"clientConfig", ClientConfig.ToJSON()},
            {"timeCreated", FormatRFC3339Nano(TimeCreated)}};
}

ordered_json ClientPool::ToJSON() const {
    return {{"bindId", ClientID}, {"clientConfig", ClientConfig.ToJSON()},
            {"timeCreated", FormatRFC3339Nano(TimeCreated)}};
}

ordered_json SuperConns::ToJSON() const {
    // Here "bindId" holds a whole nested object, not a string. LastPong may be empty and goes to
    // the formatter as an optional.
    return {{"serverId", ServerID},
            {"bindId", SuperConfig.ToJSON()},
            {"timeCreated", FormatRFC3339Nano(TimeCreated)},
            {"ip", IP},
            {"lastPong", FormatRFC3339Nano(LastPong)}};
}

ordered_json ServerPool::ToJSON() const {
    return {{"bindId", BindID}, {"owerId", OwnerID}, {"timeCreated", FormatRFC3339Nano(TimeCreated)}};
}

ordered_json ServerSConnList::ToJSON() const {
    return {{"header", Header}, {"timeCreated", FormatRFC3339Nano(TimeCreated)}};
}

}  // namespace tq::core
