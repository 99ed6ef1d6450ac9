// The relay directions of the client agent (its tunnels and file transfers), as data (see core/tunnel/relay_direction.h).
#pragma once

#include "core/tunnel/relay_direction.h"

namespace tq::core {

// The gateway's close frame or the local end of stream ends the tunnel
// normally (both ends closed, a close frame to the gateway); every other end
// cuts it. Only the failed write to the application is an error line.
inline constexpr RelayDirection kClientTunnelToLocal{.reads = "client", .writes = "server",
                                                     .eof = util::LogKind::Dbg, .readFailure = util::LogKind::Dbg,
                                                     .ids = IdsForm::None, .closeFrame = PassOn::EndNormally,
                                                     .readFailed = PassOn::Cut, .writeFailed = PassOn::Cut};
inline constexpr RelayDirection kClientLocalToTunnel{.reads = "server", .writes = "client",
                                                     .eof = util::LogKind::Dbg, .readFailure = util::LogKind::Dbg,
                                                     .writeFailure = util::LogKind::Dbg, .ids = IdsForm::JoinedOnEof,
                                                     .sourceEnd = PassOn::EndNormally, .readFailed = PassOn::Cut,
                                                     .writeFailed = PassOn::Cut};

}  // namespace tq::core
