// One tunnelled connection of the client agent: its WebSocket to the
// gateway and the one-slot queues through which the connection's handler
// hands the bind id, the session id and a file size to the pipe. The
// handler (on the connection's reading task) sends; the pipe receives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/wsocket.h"
#include "util/chan.h"

namespace tq::core {

struct TunnelQueues {
    std::shared_ptr<util::Chan<std::string>> bindId = std::make_shared<util::Chan<std::string>>();
    std::shared_ptr<util::Chan<std::string>> sessionId = std::make_shared<util::Chan<std::string>>();
    std::shared_ptr<util::Chan<int64_t>> fileSize = std::make_shared<util::Chan<int64_t>>();

    // Wakes every waiter empty: nothing more can arrive.
    void Close() const {
        bindId->close();
        sessionId->close();
        fileSize->close();
    }
};

struct ClientTunnel {
    WSocketPtr conn;
    TunnelQueues queues;
};

}  // namespace tq::core
