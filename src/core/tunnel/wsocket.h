// WSocket: one WebSocket connection of the tunnel, with one lock per
// operation so that a blocked read never delays a write, a ping or a close.
// Any thread may call any operation; by contract one thread reads
// (Next or ReadMessage, and the handlers run on it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "net/ws/conn.h"

namespace tq::core {

class WSocket {
public:
    explicit WSocket(std::shared_ptr<net::ws::Conn> conn) : c(std::move(conn)) {}
    WSocket(const WSocket&) = delete;
    WSocket& operator=(const WSocket&) = delete;

    // One whole message (2 for data, 9 for control messages and keepalives);
    // a control payload over 125 bytes is refused before anything is written.
    void WriteMessage(int type, std::string_view data);
    // The same while another message follows at once (see net::ws::Conn).
    void WriteMessageMore(int type, std::string_view data);
    void Push();
    std::string RemoteAddr();
    // The next data message's reader, or how reading ended (the peer's close
    // frame, the end of stream, a close here); calling again discards the
    // message. Control frames before it go to the handlers (pings to the
    // caller with Pings::ToCaller, see net::ws::Conn); failures, and a
    // handler's, are thrown.
    net::ws::NextMessage Next(net::ws::Pings pings = net::ws::Pings::ToHandler);
    // The next data message, whole; every end of reading is thrown.
    std::pair<int, std::string> ReadMessage();
    // How reading ended; null while it goes on. Reading thread only.
    const net::ws::ReadEnd* End() const { return c->End(); }
    // The next data message is already here whole; reading thread only.
    bool NextMessageBuffered() const { return c->NextMessageBuffered(); }

    // Installing a handler replaces the automatic reply (pong, echoed close).
    void SetPingHandler(net::ws::PingHandler h);
    void SetPongHandler(net::ws::PongHandler h);
    void SetCloseHandler(net::ws::CloseHandler h);

    // Fails with "websocket: invalid compression level" outside -2..9.
    void SetCompressionLevel(int64_t level);
    void SetReadDeadline(net::Deadline d);
    void SetWriteDeadline(net::Deadline d);  // kept for later writes

    // Closes the network connection at once, without a close frame; blocked
    // operations then fail. Takes no lock, so it never waits for them. The
    // peer sees an end without a close frame: an abnormal end.
    void Close();
    // A close frame (1000), given at most a second to go out; the connection
    // stays open to read the peer's answer.
    void SendClose();
    // The normal end of a tunnel connection: SendClose, then Close.
    void EndNormally();

    const std::shared_ptr<net::ws::Conn>& UnderlyingConn() const { return c; }

private:
    std::mutex wml;  // WriteMessage
    std::mutex ral;  // RemoteAddr
    std::mutex rml;  // ReadMessage
    std::mutex nrl;  // Next
    std::mutex phl;  // SetPingHandler
    std::mutex ppl;  // SetPongHandler
    std::mutex chl;  // SetCloseHandler
    std::mutex rdl;  // SetReadDeadline and SetWriteDeadline
    std::mutex crl;  // SetCompressionLevel
    const std::shared_ptr<net::ws::Conn> c;
};

using WSocketPtr = std::shared_ptr<WSocket>;

}  // namespace tq::core
