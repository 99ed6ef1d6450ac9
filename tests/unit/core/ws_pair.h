// Two ends of one WebSocket connection over real loopback TCP: `gw` is the
// accepting side, `agent` the dialling side (it masks its frames).
#pragma once

#include <sys/socket.h>

#include <future>
#include <memory>

#include "core/tunnel/wsocket.h"
#include "net/dial.h"
#include "net/listener.h"
#include "net/ws/conn.h"

namespace tq::core::test {

struct WsPair {
    WSocketPtr gw;
    WSocketPtr agent;
};

// Closes both ends when the test leaves, so readers blocked on them end.
struct Closer {
    WsPair& p;
    ~Closer() {
        p.gw->Close();
        p.agent->Close();
    }
};

// With `socketBuffer` set, both sockets get send and receive buffers of
// about that size, so that a side which does not read soon stops the other's
// writes.
inline WsPair MakeWsPair(int socketBuffer = 0) {
    auto l = net::Listener::listen("127.0.0.1", "0");
    auto accepted = std::async(std::launch::async, [l] { return l->accept(); });
    auto dialled = net::dial("127.0.0.1", l->port());
    auto server = accepted.get();
    l->close();
    if (socketBuffer > 0) {
        for (int fd : {dialled->fd(), std::dynamic_pointer_cast<net::TcpConn>(server)->fd()}) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
        }
    }
    net::ws::ConnOptions so;
    so.server = true;
    net::ws::ConnOptions co;
    co.server = false;
    return {std::make_shared<WSocket>(std::make_shared<net::ws::Conn>(server, so)),
            std::make_shared<WSocket>(std::make_shared<net::ws::Conn>(dialled, co))};
}

}  // namespace tq::core::test
