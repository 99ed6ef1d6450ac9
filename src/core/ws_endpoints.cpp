/*
 * Sets up both ends of a tunnel connection, with read buffer sizes that TQ_WSRB can override
 * through tempBuffers. The shared upgrader looks at the variable once, when the first call builds
 * it, while the dialler looks again on each call.
 */
#include "core/ws_endpoints.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "util/log.h"

namespace tq::core {

// TEMP-MEASURE: TQ_WSRB="base:max" overrides the read buffers while measuring.
static std::pair<size_t, size_t> tempBuffers(size_t base) {
    const char* v = std::getenv("TQ_WSRB");
    if (!v) return {base, TUNNEL_READ_BUFFER_MAX};
    size_t m = 0;
    // "fixed:4096" gives {4096, 4096}: the buffer starts at its ceiling and has no room to grow.
    if (std::sscanf(v, "fixed:%zu", &m) == 1) return {m, m};
    // A bare number moves the ceiling only: with base 1024, "32768" gives {1024, 32768}.
    std::sscanf(v, "%zu", &m);
    return {base, m};
}

const net::ws::Upgrader& AgentUpgrader() {
    static const net::ws::Upgrader upgrader([] {
        net::ws::UpgraderOptions o;
        o.readBufferSize = 1024;
        o.writeBufferSize = 1024;
        o.enableCompression = true;
        // Needs the 1024 set above, which is passed in as the base.
        std::tie(o.readBufferSize, o.maxReadBufferSize) = tempBuffers(o.readBufferSize);
        o.readLimit = TUNNEL_MESSAGE_LIMIT;
        return o;
    }());
    return upgrader;
}

net::ws::Dialer AgentDialer(net::ws::ProxyFunc proxy) {
    net::ws::DialerOptions o;
    o.handshakeTimeout = std::chrono::seconds(45);
    o.enableCompression = false;
    // The base here is the options' own default size.
    std::tie(o.readBufferSize, o.maxReadBufferSize) = tempBuffers(o.readBufferSize);
    o.readLimit = TUNNEL_MESSAGE_LIMIT;
    o.proxy = std::move(proxy);
    return net::ws::Dialer(std::move(o));
}

WSocketPtr TunnelSocket(std::shared_ptr<net::ws::Conn> conn, int64_t compressionLevel) {
    auto socket = std::make_shared<WSocket>(std::move(conn));
    try {
        socket->SetCompressionLevel(compressionLevel);
    } catch (const std::exception& e) {
        util::ErrLog("compression level#", compressionLevel, "is invalid. err:", e);
        // The throw leaves the caller without a socket, so the connection is closed first.
        socket->Close();
        throw;
    }
    return socket;
}

}  // namespace tq::core
