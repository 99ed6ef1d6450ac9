// The relay directions of the server agent, as data (see core/tunnel/relay_direction.h).
#pragma once

#include "core/tunnel/relay_direction.h"

namespace tq::core {

// A tunnel ended by a close frame ends the resource normally; one that
// broke off (end of stream without a close frame, a failure) resets it,
// unless the session's teardown closed it and so decides.
inline constexpr RelayDirection kServerTunnelToResource{.reads = "wsocket client", .writes = "tcp server",
                                                        .closeFrame = PassOn::EndNormally,
                                                        .readFailed = PassOn::Cut, .closedHereDecides = true};
// A resource that ends its stream ends the data connection with a close
// frame, so the far side can tell a complete transfer; other ends leave the
// data connection to the teardown, which closes it without one.
inline constexpr RelayDirection kServerResourceToTunnel{.reads = "tcp server", .writes = "wsocket client",
                                                        .sourceEnd = PassOn::EndNormally};

}  // namespace tq::core
