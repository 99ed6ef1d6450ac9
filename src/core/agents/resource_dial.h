// The TCP connection to the resource of one session, for the roles that
// open it (server agent, gateway with built-in server). Any thread.
#pragma once

#include <stop_token>
#include <string>

#include "core/tunnel/stream_intr.h"

namespace tq::core {

// Dials `address` ("host:port") within util::ResourceDialTimeout(), given
// up at once on a stop of `stop` (the role's); null when it cannot be
// dialled (the failure reported by PanicRecovery under "addResourceInst").
StreamPtr DialResource(const std::string& address, const std::string& clientId, const std::string& bindId,
                       std::stop_token stop);

}  // namespace tq::core
