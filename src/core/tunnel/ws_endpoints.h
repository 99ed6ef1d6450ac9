// The two ends of every tunnel connection: the one upgrader all gateway
// roles accept with, and the dialler the agents dial with. Any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/tunnel/wsocket.h"
#include "net/ws/dialer.h"
#include "net/ws/upgrader.h"
#include "util/build_settings.h"

namespace tq::core {

// The most one message of a tunnel connection may carry: the largest read
// an agent makes. A longer one ends the connection with 1009, so a session
// holds at most this much of a message whatever its peer sends.
inline constexpr uint64_t TUNNEL_MESSAGE_LIMIT = util::MAX_TUNNEL_READ_SIZE;
// The most a tunnel connection's read buffer grows to while reads keep
// filling it (from 1024 bytes accepted, 4096 dialled).
inline constexpr size_t TUNNEL_READ_BUFFER_MAX = 64 * 1024;

// Buffers of 1024 bytes (reads growing to TUNNEL_READ_BUFFER_MAX), every
// Origin accepted, compression accepted when the agent offers it, messages
// up to TUNNEL_MESSAGE_LIMIT.
const net::ws::Upgrader& AgentUpgrader();

// A 45 s handshake time-out, default buffers (reads growing as above), no
// compression offered, messages up to TUNNEL_MESSAGE_LIMIT; the proxy is
// picked per request by `proxy` (the dialling agent's choice); a stop of
// `stop` (the role's) ends a dial in progress.
net::ws::Dialer AgentDialer(net::ws::ProxyFunc proxy, std::stop_token stop);

// A dialled tunnel connection with the agent's compression level. A level
// outside -2..9 is logged, the connection closed and the failure rethrown.
WSocketPtr TunnelSocket(std::shared_ptr<net::ws::Conn> conn, int64_t compressionLevel);

}  // namespace tq::core
