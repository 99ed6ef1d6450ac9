// The state of one client connection of a gateway with built-in server,
// shared by its reader (which runs its handler), its resource reader, the
// admission and the teardown. The session id and the resource are set once
// by the handler and read by all; the rest is the handler's own or set
// before the readers start.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/gateways/session_slots.h"
#include "core/gw_server/gw_server_upload.h"
#include "core/tunnel/agent.h"
#include "core/tunnel/control_message.h"
#include "core/tunnel/keepalive.h"
#include "core/tunnel/stream_intr.h"
#include "util/first_end.h"

namespace tq::core {

// A handler's refusal that ends the client's reader (and so the tunnel).
class TunnelAbort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a tunnel ended, which tells how its two ends are closed.
enum class TunnelEnd {
    Cut,           // a failure or our own teardown: the resource is reset
    ResourceDone,  // the resource ended its stream: the client gets a close frame
    ClientDone,    // the client sent a close frame: the resource is closed normally
    Stored,        // an upload's close frame, and its file is stored: the client gets a close frame back
};

struct GWServerTunnel {
    GWServerTunnel(AgentPtr a, std::string bind, std::string op)
        : agent(std::move(a)), bindId(std::move(bind)), opType(std::move(op)) {}

    const AgentPtr agent;
    const std::string bindId;
    const std::string opType;
    KeepAliveHandle keepAlive;
    MalformedLogLimit malformed;

    // The handler's own: a b2 or d1 has been taken (a connection gets one
    // session), and the file of a transfer.
    bool asked = false;
    bool resourceReading = false;  // the resource reader has been started
    std::string fileName;
    int64_t fileSize = 0;
    std::shared_ptr<UploadFile> upload;  // the file of an upload, also the session's resource

    std::string SessionId() const {
        std::lock_guard lk(mu_);
        return sessionId_;
    }
    StreamPtr Resource() const {
        std::lock_guard lk(mu_);
        return resource_;
    }
    void Assign(const std::string& sessionId, StreamPtr resource) {
        std::lock_guard lk(mu_);
        sessionId_ = sessionId;
        resource_ = std::move(resource);
    }
    // The slot its session will take, from the admission on.
    void HoldSlot(SessionSlots::Reservation slot) {
        std::lock_guard lk(mu_);
        slot_ = std::move(slot);
    }
    // The session goes into the map in the same step as the slot ends.
    template <typename F>
    void FillSlot(F&& insert) {
        std::lock_guard lk(mu_);
        slot_.Fill(insert);
    }
    void ReleaseSlot() {
        std::lock_guard lk(mu_);
        slot_.Release();
    }
    // True for the first caller only: the tunnel ends once.
    bool End() { return end_.Take(); }
    bool Ended() const { return end_.Taken(); }

private:
    mutable std::mutex mu_;
    std::string sessionId_;
    StreamPtr resource_;
    SessionSlots::Reservation slot_;
    util::FirstEnd end_;
};

using TunnelPtr = std::shared_ptr<GWServerTunnel>;

}  // namespace tq::core
