// The relay directions of a gateway with built-in server, as data (see core/tunnel/relay_direction.h).
#pragma once

#include "core/tunnel/relay_direction.h"

namespace tq::core {

// The tunnel ends once, as the first of its readers tells: a normal end is
// the client's close frame or the resource's end of stream.
inline constexpr RelayDirection kGwServerClientToResource{.reads = "client", .writes = "server",
                                                          .closeFrame = PassOn::EndNormally,
                                                          .readFailed = PassOn::Cut, .writeFailed = PassOn::Cut};
inline constexpr RelayDirection kGwServerResourceToClient{.reads = "server", .writes = "client",
                                                          .sourceEnd = PassOn::EndNormally,
                                                          .readFailed = PassOn::Cut, .writeFailed = PassOn::Cut};

}  // namespace tq::core
