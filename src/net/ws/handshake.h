// Pieces shared by both sides of the opening handshake; pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/conn.h"
#include "net/http_header.h"

namespace tq::net::ws {

// base64(SHA-1(key + the protocol's fixed GUID)).
std::string AcceptKey(std::string_view key);
// 16 random bytes, base64.
std::string NewChallengeKey();
bool ValidChallengeKey(std::string_view key);
std::string Base64(std::string_view bytes);

// True when any comma-separated token of any `name` field equals `token`,
// ignoring case.
bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token);

// One offer or answer of Sec-WebSocket-Extensions: the name and its params.
struct Extension {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;
};
std::vector<Extension> ParseExtensions(const Header& h);

// The deflate extension line both sides use: no context takeover either way.
inline constexpr const char* kDeflateExtension =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// An HTTP response head read off a connection, with what followed it.
struct ResponseHead {
    int status = 0;
    Header header;
    std::string body;
    std::string rest;       // bytes read past the response
    std::string bodyError;  // why the body could not be read whole; empty when it was
};
// Reads one response; `noBody` for answers to CONNECT and upgrades whose
// body is never read. Bodies are kept up to 1 MiB. A failure after the header
// is kept in `bodyError` so that the caller still learns the status.
ResponseHead ReadResponse(net::Conn& c, bool noBody);

}  // namespace tq::net::ws
