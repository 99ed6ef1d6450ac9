/*
 * Passes each operation on to one WebSocket connection, most of them under a mutex for that kind
 * of work. The three message writing calls share one mutex, so their calls into the connection run
 * one at a time, and the two deadline setters share another. Close and SendClose take none of
 * these locks, so a blocked read or write cannot hold them up here.
 */
#include "core/tunnel/wsocket.h"

#include "net/ws/error.h"
#include "net/ws/frame.h"

namespace tq::core {

void WSocket::WriteMessage(int type, std::string_view data) {
    std::lock_guard lk(wml);
    c->WriteMessage(type, data);
}

void WSocket::WriteMessageMore(int type, std::string_view data) {
    std::lock_guard lk(wml);
    c->WriteMessageMore(type, data);
}

void WSocket::Push() {
    std::lock_guard lk(wml);
    c->Push();
}

std::string WSocket::RemoteAddr() {
    std::lock_guard lk(ral);
    return c->RemoteAddr();
}

std::pair<int, std::string> WSocket::ReadMessage() {
    std::lock_guard lk(rml);
    return c->ReadMessage();
}

// Uses another lock than ReadMessage, so only the rule of one reading thread keeps the two apart.
net::ws::NextMessage WSocket::Next(net::ws::Pings pings) {
    std::lock_guard lk(nrl);
    return c->Next(pings);
}

void WSocket::SetPingHandler(net::ws::PingHandler h) {
    std::lock_guard lk(phl);
    c->SetPingHandler(std::move(h));
}

void WSocket::SetPongHandler(net::ws::PongHandler h) {
    std::lock_guard lk(ppl);
    c->SetPongHandler(std::move(h));
}

void WSocket::SetCloseHandler(net::ws::CloseHandler h) {
    std::lock_guard lk(chl);
    c->SetCloseHandler(std::move(h));
}

void WSocket::SetCompressionLevel(int64_t level) {
    std::lock_guard lk(crl);
    // Checked here as well, so that a wide value cannot wrap into range.
    if (level < -2 || level > 9) throw net::ws::Error("websocket: invalid compression level");
    // Without the check above, 4294967301 (2^32 + 5) would be narrowed to a valid-looking 5.
    c->SetCompressionLevel(static_cast<int>(level));
}

void WSocket::SetReadDeadline(net::Deadline d) {
    std::lock_guard lk(rdl);
    c->SetReadDeadline(d);
}

void WSocket::SetWriteDeadline(net::Deadline d) {
    std::lock_guard lk(rdl);
    c->SetWriteDeadline(d);
}

void WSocket::Close() { c->Close(); }

void WSocket::SendClose() {
    // The close code goes out high byte first, as the protocol wants: 1000 is 0x03E8, so the bytes
    // are 0x03 and 0xE8.
    const std::string payload{char(net::ws::CloseNormalClosure >> 8), char(net::ws::CloseNormalClosure & 0xff)};
    try {
        c->WriteControl(net::ws::CloseMessage, payload, net::Clock::now() + std::chrono::seconds(1));
    } catch (const std::exception&) {
        // the peer is gone already; it sees the end either way
    }
}

void WSocket::EndNormally() {
    // The frame must go first, since nothing can be sent after Close.
    SendClose();
    Close();
}

}  // namespace tq::core
