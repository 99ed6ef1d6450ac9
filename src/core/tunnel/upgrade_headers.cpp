/*
 * Builds the headers an agent dials with and reads the settings back from their "ko-options"
 * value, undoing base64 first and then JSON.
 */
#include "core/tunnel/upgrade_headers.h"

#include "util/base64.h"

namespace tq::core {

std::string KoOptions(const conf::Config& c) { return util::Base64Encode(c.JSONText()); }

conf::Config ParseKoOptions(const std::string& value) {
    return conf::Config::FromJSONText(util::Base64Decode(value));
}

net::Header DialHeaders(const conf::Config& dialSettings, DialKind kind, const std::string& gatewayKey) {
    net::Header h;
    h.set(HEADER_KO_OPTIONS, KoOptions(dialSettings));
    // Super dials pass here too, so they carry the gateway key under both names.
    if (kind != DialKind::Client) h.set(HEADER_CF_APP_INSTANCE, gatewayKey);
    if (kind == DialKind::Super) h.set(HEADER_SUB_ID, gatewayKey);
    return h;
}

}  // namespace tq::core
