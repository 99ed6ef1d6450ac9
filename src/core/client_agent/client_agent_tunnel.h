// One tunnelled connection of the client agent: its WebSocket to the
// gateway, the one-slot queues through which the connection's handler
// hands the bind id, the session id and a file size to the pipe, and the
// two ends that are closed once. The handler (on the connection's reading
// task) sends; the pipe receives. TunnelEnds may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/tunnel/stream_intr.h"
#include "core/tunnel/wsocket.h"
#include "util/chan.h"
#include "util/first_end.h"

namespace tq::core {

struct TunnelQueues {
    std::shared_ptr<util::Chan<std::string>> bindId = std::make_shared<util::Chan<std::string>>();
    std::shared_ptr<util::Chan<std::string>> sessionId = std::make_shared<util::Chan<std::string>>();
    std::shared_ptr<util::Chan<int64_t>> fileSize = std::make_shared<util::Chan<int64_t>>();
    // A file transfer that the gateway's answer ended (e1, an unreadable size).
    std::shared_ptr<std::atomic<bool>> transferStopped = std::make_shared<std::atomic<bool>>(false);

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

// The application's connection and the tunnel connection, closed together
// by whichever ends first: one of the two directions, or Fire. A normal end
// closes the application's connection and sends the tunnel a close frame; a
// cut resets the application's connection and drops the tunnel without a
// close frame, so each side can tell a cut transfer from a complete one.
class TunnelEnds {
public:
    explicit TunnelEnds(StreamPtr local) : local_(std::move(local)) {}
    TunnelEnds(const TunnelEnds&) = delete;
    TunnelEnds& operator=(const TunnelEnds&) = delete;

    // Joins the tunnel connection once it is dialled. When the ends were
    // closed meanwhile, closes it at once and returns false.
    bool Attach(const WSocketPtr& conn);
    // Closes both ends, normally or as a cut; true for the one call that did.
    bool End(bool normal);
    const StreamPtr& Local() const { return local_; }

private:
    const StreamPtr local_;
    util::FirstEnd end_;
    WSocketPtr conn_;  // set and taken inside end_'s decision
};

}  // namespace tq::core
