// The HTTP headers of an agent's WebSocket upgrade: its whole settings record
// in "ko-options", the instance routing headers of server agent dials, and
// the header a gateway reads forwarded caller addresses from. Pure
// functions, any thread.
#pragma once

#include <string>

#include "conf/config.h"
#include "net/http_header.h"

namespace tq::core {

inline constexpr const char* HEADER_KO_OPTIONS = "ko-options";
inline constexpr const char* HEADER_CF_APP_INSTANCE = "X-CF-APP-INSTANCE";
inline constexpr const char* HEADER_SUB_ID = "X_SUB_ID";
inline constexpr const char* HEADER_FORWARDED_FOR = "x-forwarded-for";

// base64 (standard, padded) of the record's JSON text.
std::string KoOptions(const conf::Config& c);

// The record a "ko-options" value carries. Throws the base64 decoder's or
// the JSON reader's failure unchanged.
conf::Config ParseKoOptions(const std::string& value);

// Which connection of an agent a dial opens.
enum class DialKind {
    Client,  // a client agent's tunnel: "ko-options" only
    Data,    // a server agent's data connection: also "X-CF-APP-INSTANCE"
    Super,   // a server agent's super connection: also "X_SUB_ID"
};

// The headers of one dial, from that dial's own copy of the settings.
// `gatewayKey` names the gateway instance to reach (Data and Super). The
// dialler puts the names in canonical form.
net::Header DialHeaders(const conf::Config& dialSettings, DialKind kind, const std::string& gatewayKey = "");

}  // namespace tq::core
