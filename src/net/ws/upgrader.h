// Upgrader: the accepting side of the opening handshake. Immutable after
// construction; any number of handler threads may use one at once.
#pragma once

#include <memory>

#include "net/http_request.h"
#include "net/http_response.h"
#include "net/ws/conn.h"

namespace tq::net::ws {

struct UpgraderOptions {
    size_t readBufferSize = 1024;
    size_t writeBufferSize = 1024;
    bool enableCompression = true;  // accept permessage-deflate when offered
    size_t maxReadBufferSize = 0;   // growth of the read buffer (ConnOptions)
    uint64_t readLimit = kDefaultReadLimit;
};

class Upgrader {
public:
    explicit Upgrader(UpgraderOptions o = {}) : opt_(o) {}

    // Checks the request, hijacks the connection and answers 101. Every
    // Origin is accepted and no subprotocol is chosen. On a bad request it
    // leaves an HTTP error answer in `w` and throws HandshakeError.
    std::shared_ptr<Conn> Upgrade(ResponseWriter& w, const Request& r, const Header& responseHeader = {}) const;

private:
    UpgraderOptions opt_;
};

}  // namespace tq::net::ws
