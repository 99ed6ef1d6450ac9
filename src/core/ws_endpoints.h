// The two ends of every tunnel connection: the one upgrader all gateway
// roles accept with, and the dialler the agents dial with. Any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/wsocket.h"
#include "net/ws/dialer.h"
#include "net/ws/upgrader.h"

namespace tq::core {

// Buffers of 1024 bytes, every Origin accepted, compression accepted when
// the agent offers it.
const net::ws::Upgrader& AgentUpgrader();

// A 45 s handshake time-out, default buffers, no compression offered; the
// proxy is picked per request by `proxy` (the dialling agent's choice); a
// stop of `stop` (the role's) ends a dial in progress.
net::ws::Dialer AgentDialer(net::ws::ProxyFunc proxy, std::stop_token stop);

// A dialled tunnel connection with the agent's compression level. A level
// outside -2..9 is logged, the connection closed and the failure rethrown.
WSocketPtr TunnelSocket(std::shared_ptr<net::ws::Conn> conn, int64_t compressionLevel);

}  // namespace tq::core
