#include "core/ws_endpoints.h"

#include <chrono>

namespace tq::core {

const net::ws::Upgrader& AgentUpgrader() {
    static const net::ws::Upgrader upgrader(net::ws::UpgraderOptions{1024, 1024, true});
    return upgrader;
}

net::ws::Dialer AgentDialer(net::ws::ProxyFunc proxy) {
    net::ws::DialerOptions o;
    o.handshakeTimeout = std::chrono::seconds(45);
    o.enableCompression = false;
    o.proxy = std::move(proxy);
    return net::ws::Dialer(std::move(o));
}

}  // namespace tq::core
