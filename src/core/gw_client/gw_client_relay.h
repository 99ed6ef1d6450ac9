// The relay directions of a gateway that accepts the application
// connections itself, as data (see core/tunnel/relay_direction.h).
#pragma once

#include "core/tunnel/relay_direction.h"

namespace tq::core {

// How the tunnel ended is told to the other end once: a normal end (a close
// frame from the server agent, the application's end of stream) as a close
// frame or a clean close, a cut as a reset or a close without a frame.
inline constexpr RelayDirection kGwClientServerToLocal{.reads = "server", .writes = "client",
                                                       .closeFrame = PassOn::EndNormally, .readFailed = PassOn::Cut,
                                                       .writeFailed = PassOn::Cut};
inline constexpr RelayDirection kGwClientLocalToServer{.reads = "client", .writes = "server",
                                                       .sourceEnd = PassOn::EndNormally, .readFailed = PassOn::Cut,
                                                       .writeFailed = PassOn::Cut};

}  // namespace tq::core
