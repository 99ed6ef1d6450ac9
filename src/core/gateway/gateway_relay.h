// The relay directions of the gateway, as data (see core/tunnel/relay_direction.h).
#pragma once

#include "core/tunnel/relay_direction.h"

namespace tq::core {

// A failed write goes on (the server's reader ends the session); a hold that
// is full cuts the client; the client's close frame ends the server side
// the same way.
inline constexpr RelayDirection kGatewayClientToServer{.reads = "client", .writes = nullptr,
                                                       .closeFrame = PassOn::EndNormally, .refused = PassOn::Cut};
// The server side's close frame ends the client the same way.
inline constexpr RelayDirection kGatewayServerToClient{.reads = "server", .writes = "client",
                                                       .ids = IdsForm::JoinedOnEof, .closeFrame = PassOn::EndNormally};

}  // namespace tq::core
