/*
 * Sets up both ends of a tunnel connection with the same message limit and read buffer ceiling.
 * The accepting end is one shared upgrader, the dialling end a new dialler per call, and
 * TunnelSocket wraps a dialled connection at the wanted compression level.
 */
#include "core/tunnel/ws_endpoints.h"

#include <chrono>

#include "util/log.h"

namespace tq::core {

const net::ws::Upgrader& AgentUpgrader() {
    // Built by the first call; the language makes concurrent first calls wait for it.
    static const net::ws::Upgrader upgrader([] {
        net::ws::UpgraderOptions o;
        o.readBufferSize = 1024;
        o.writeBufferSize = 1024;
        o.enableCompression = true;
        o.maxReadBufferSize = TUNNEL_READ_BUFFER_MAX;
        o.readLimit = TUNNEL_MESSAGE_LIMIT;
        return o;
    }());
    return upgrader;
}

net::ws::Dialer AgentDialer(net::ws::ProxyFunc proxy, std::stop_token stop) {
    net::ws::DialerOptions o;
    o.stop = std::move(stop);
    o.handshakeTimeout = std::chrono::seconds(45);
    o.enableCompression = false;
    o.maxReadBufferSize = TUNNEL_READ_BUFFER_MAX;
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
        // The caller gets no socket when this throws, so the connection is closed here.
        socket->Close();
        throw;
    }
    return socket;
}

}  // namespace tq::core
