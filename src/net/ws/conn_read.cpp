// The reading half of Conn: buffered frame parsing, control frame dispatch,
// reassembly and inflation. Runs on the connection's one reading thread.
#include <algorithm>
#include <cstring>

#include "net/ws/conn.h"
#include "net/ws/error.h"

namespace tq::net::ws {

namespace {
constexpr size_t kReadChunk = 64 * 1024;

// Codes a peer may put in a close frame. 1005 and 1006 only describe a missing code or a lost
// connection and never travel; 1015 is shut out by the upper bound for the same reason.
bool validCloseCode(int code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}
}  // namespace

// Entry point for the reading calls that can touch the network. The first exception of any kind, a
// handler's included, is kept in readErr_ and thrown again by later calls, because the frame
// position can't be trusted after a failure.
template <typename F>
auto Conn::guarded(F&& f) -> decltype(f()) {
    TQ_ONE_THREAD(reader_);
    if (readErr_) std::rethrow_exception(readErr_);
    try {
        return f();
    } catch (const Violation& v) {
        violate(v);
    } catch (...) {
        readErr_ = std::current_exception();
        throw;
    }
}

// Tells the peer why before dropping the connection, so the close frame must go out ahead of
// nc_->close(). The code is sent high byte first: 1002 becomes 0x03 0xEA. A blocked writer delays
// this by about a second at most.
void Conn::violate(const Violation& v) {
    std::string payload{char(v.code >> 8), char(v.code & 0xff)};
    try {
        WriteControl(CloseMessage, payload, Clock::now() + std::chrono::seconds(1));
    } catch (...) {
        // the connection is dropped either way
    }
    nc_->close();
    readErr_ = std::make_exception_ptr(Error(v.text));
    std::rethrow_exception(readErr_);
}

// Sorts a network read into three outcomes: true for bytes, false with end_ set for an orderly
// end, and an exception for real failures such as a timeout.
template <typename F>
bool Conn::fromNet(F&& read) {
    try {
        if (read()) return true;
        end_ = ReadEnd::EndOfStream();
    } catch (const NetError& e) {
        // Our own close wakes the reader this way: an end, not a failure.
        if (!e.closed() && !e.eof()) throw;
        end_ = ReadEnd::Network(e);
    }
    return false;
}

bool Conn::fill(size_t n) { return rbuf_.size() >= n || fromNet([&] { return rbuf_.fill(*nc_, n); }); }

bool Conn::nextHeader(bool continuation, FrameHeader& h) {
    if (!fill(2)) return false;
    for (;;) {
        std::optional<std::pair<FrameHeader, size_t>> r;
        try {
            r = DecodeHeader(rbuf_.data(), rbuf_.size());
        } catch (const Error& e) {
            throw Violation{e.what(), CloseProtocolError};
        }
        if (r) {
            rbuf_.consume(r->second);
            checkHeader(r->first, continuation);
            h = r->first;
            return true;
        }
        // Asking for one byte more than is held forces a network read; a smaller request would be
        // met from the buffer and the loop would spin.
        if (!fill(rbuf_.size() + 1)) return false;
    }
}

void Conn::checkHeader(const FrameHeader& h, bool continuation) {
    const bool firstData = h.opcode == TextMessage || h.opcode == BinaryMessage;
    // Value 4 is RSV1, the mark of a compressed message. It is legal only on the message's first
    // frame and only when compression was negotiated.
    const uint8_t allowed = (negotiated_ && firstData) ? 4 : 0;
    if (h.rsv & ~allowed)
        throw Violation{"websocket: unexpected reserved bits 0x" + std::to_string(h.rsv << 4), CloseProtocolError};
    if (!IsKnownOpcode(h.opcode))
        throw Violation{"websocket: unknown opcode " + std::to_string(h.opcode), CloseProtocolError};
    if (server_ && !h.masked) throw Violation{"websocket: client frame not masked", CloseProtocolError};
    if (!server_ && h.masked) throw Violation{"websocket: server frame masked", CloseProtocolError};
    if (IsControl(h.opcode)) {
        if (h.length > kMaxControlPayload)
            throw Violation{"websocket: control frame length > 125", CloseProtocolError};
        if (!h.fin) throw Violation{"websocket: control frame not final", CloseProtocolError};
        return;
    }
    if (!continuation && h.opcode == ContinuationFrame)
        throw Violation{"websocket: continuation after final message frame", CloseProtocolError};
    if (continuation && h.opcode != ContinuationFrame)
        throw Violation{"websocket: data frame inside a fragmented message", CloseProtocolError};
}

bool Conn::handleControl(const FrameHeader& h) {
    // The whole payload fits in the buffer, since checkHeader capped it at 125 bytes and the
    // constructor sizes the buffer for that plus a header.
    if (!fill(h.length)) return false;
    std::string payload(reinterpret_cast<const char*>(rbuf_.data()), h.length);
    rbuf_.consume(h.length);
    if (h.masked) ApplyMask(reinterpret_cast<uint8_t*>(payload.data()), payload.size(), h.mask, 0);
    if (h.opcode == CloseMessage) {
        handleClose(payload);
        return false;
    }
    if (h.opcode == PingMessage && pingsToCaller_) {
        pingOut_ = std::move(payload);
        return true;
    }
    // The handler is copied under the lock and called outside it, so it may call the setters
    // itself without deadlock.
    std::unique_lock lk(handlerMu_);
    auto fn = h.opcode == PingMessage ? ping_ : pong_;
    lk.unlock();
    if (fn) {
        fn(payload);
    } else if (h.opcode == PingMessage) {
        try {
            WriteControl(PongMessage, payload, Clock::now() + std::chrono::seconds(1));
        } catch (const NetError& e) {
            // A pong that can't be sent within a second, perhaps because a writer holds the lock,
            // is dropped and reading goes on; other network errors end the read.
            if (!e.timeout()) throw;
        }
    }
    return true;
}

void Conn::handleClose(const std::string& payload) {
    int code = CloseNoStatusReceived;
    std::string text;
    if (payload.size() == 1) throw Violation{"websocket: invalid close frame", CloseProtocolError};
    if (payload.size() >= 2) {
        // Big-endian: bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. The uint8_t casts keep bytes
        // above 127 from turning negative.
        code = (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
        if (!validCloseCode(code)) throw Violation{"websocket: invalid close code", CloseProtocolError};
        text = payload.substr(2);
        Utf8Check reason;
        if (!reason.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size()) || !reason.Complete())
            throw Violation{"websocket: invalid UTF-8 in close reason", CloseInvalidFramePayloadData};
    }
    std::unique_lock lk(handlerMu_);
    auto fn = close_;
    lk.unlock();
    if (fn) {
        fn(code, text);
    } else {
        std::string reply;
        // 1005 stands for "no code received" and must not be sent, so such a close is answered
        // with an empty payload.
        if (code != CloseNoStatusReceived) reply = {char(code >> 8), char(code & 0xff)};
        try {
            WriteControl(CloseMessage, reply, Clock::now() + std::chrono::seconds(1));
        } catch (...) {
            // the peer may be gone already; its close frame is what counts
        }
    }
    // Set last: if a handler throws, this is skipped and guarded keeps that exception as the
    // outcome instead of a clean end.
    end_ = ReadEnd::CloseFrame(code, std::move(text));
}

int Conn::startMessage() {
    uint8_t scratch[4096];
    if (end_) return 0;
    // Skips the rest as raw bytes, without inflating or checking UTF-8, though the read limit
    // still applies. Once the message is finished, readRaw returns 0 at once, so coming back after
    // a ping is harmless.
    if (inMessage_)
        while (readRaw(scratch, sizeof scratch) > 0) {
        }
    // A ping for the caller may have come while the rest was discarded;
    // the next call discards on.
    if (end_ || pingOut_ || !nextDataHeader(false)) return 0;
    const FrameHeader& h = frame_;
    inMessage_ = true;
    msgRawDone_ = false;
    msgCompressed_ = (h.rsv & 4) != 0;
    msgText_ = h.opcode == TextMessage;
    utf8_.Reset();
    msgSize_ = 0;
    msgInflated_ = 0;
    pending_.clear();
    pendingPos_ = 0;
    // Makes readers of earlier messages stale: their stored number no longer matches, so they
    // return 0 instead of taking bytes from this message.
    ++msgSeq_;
    if (msgCompressed_) inflater_.Begin();
    return h.opcode;
}

bool Conn::nextDataHeader(bool continuation) {
    for (;;) {
        FrameHeader h;
        if (!nextHeader(continuation, h)) return false;
        if (IsControl(h.opcode)) {
            if (!handleControl(h) || pingOut_) return false;
            continue;
        }
        // A plain message's frames tell its size before it is read.
        const bool compressed = continuation ? msgCompressed_ : (h.rsv & 4) != 0;
        // Refuses by declared size: with a limit of 1000 and 600 bytes already read, a
        // continuation frame of 500 fails before any of its payload is read. Deflated frames are
        // left to readRaw and the inflater.
        if (!compressed && (continuation ? msgSize_ : 0) + h.length > readLimit_.load())
            throw Violation{"websocket: read limit exceeded", CloseMessageTooBig};
        frame_ = h;
        frameRemain_ = h.length;
        framePos_ = 0;
        return true;
    }
}

size_t Conn::readRaw(uint8_t* dst, size_t n) {
    // A loop because a fragment may be empty; it moves on until a frame has payload, the final
    // frame is used up, or reading stops.
    while (frameRemain_ == 0) {
        if (msgRawDone_) return 0;
        if (frame_.fin) {
            msgRawDone_ = true;
            return 0;
        }
        if (!nextDataHeader(true)) return 0;
    }
    n = static_cast<size_t>(std::min<uint64_t>(n, frameRemain_));
    if (msgSize_ + n > readLimit_.load())
        throw Violation{"websocket: read limit exceeded", CloseMessageTooBig};
    size_t got = 0;
    // Reading straight into dst is allowed only with an empty buffer; otherwise newer bytes would
    // overtake the buffered ones.
    if (rbuf_.size() == 0 && n >= rbuf_.capacity()) {
        // large payloads skip the buffer
        if (!fromNet([&] { return (got = nc_->read(dst, n)) > 0; })) return 0;
    } else {
        if (!fill(1)) return 0;
        got = std::min(n, rbuf_.size());
        std::memcpy(dst, rbuf_.data(), got);
        rbuf_.consume(got);
    }
    // The four-byte key repeats over the whole frame, so a chunk that starts at offset 5 must
    // begin with the key's second byte. framePos_ carries that offset between calls.
    if (frame_.masked) ApplyMask(dst, got, frame_.mask, framePos_);
    framePos_ += got;
    frameRemain_ -= got;
    msgSize_ += got;
    return got;
}

size_t Conn::readInflated(uint8_t* dst, size_t n) {
    // Repeats because a piece of input may inflate to nothing yet. Returning 0 then would look
    // like the end of the message.
    while (pendingPos_ == pending_.size()) {
        if (msgRawDone_) return 0;
        pending_.clear();
        pendingPos_ = 0;
        uint8_t raw[kReadChunk];
        const size_t got = readRaw(raw, sizeof raw);
        if (end_) return 0;
        try {
            const uint64_t limit = readLimit_.load();
            // Zero raw bytes here mean the message is complete, which tells the inflater to
            // finish. The last argument is the output still allowed, held at 0 if the limit was
            // lowered below what has already come out.
            inflater_.Feed(raw, got, got == 0, pending_, limit > msgInflated_ ? limit - msgInflated_ : 0);
            msgInflated_ += pending_.size();
        } catch (const LimitError& e) {
            throw Violation{e.what(), CloseMessageTooBig};
        } catch (const Error& e) {
            throw Violation{e.what(), CloseProtocolError};
        }
    }
    n = std::min(n, pending_.size() - pendingPos_);
    std::memcpy(dst, pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    return n;
}

size_t Conn::readDecoded(uint8_t* dst, size_t n) {
    const size_t got = msgCompressed_ ? readInflated(dst, n) : readRaw(dst, n);
    // Must come before the UTF-8 check: a 0 from a lost connection isn't the end of the message,
    // and a character cut off there is no protocol fault.
    if (end_) return 0;
    if (msgText_ && (got > 0 ? !utf8_.Feed(dst, got) : !utf8_.Complete()))
        throw Violation{"websocket: invalid UTF-8 in text message", CloseInvalidFramePayloadData};
    return got;
}

size_t Conn::readChunk(uint8_t* dst, size_t n) {
    return guarded([&]() -> size_t { return end_ ? 0 : readDecoded(dst, n); });
}

std::pair<int, std::string> Conn::ReadMessage() {
    auto message = guarded([&]() -> std::optional<std::pair<int, std::string>> {
        const int type = startMessage();
        if (end_) return std::nullopt;
        std::string out;
        size_t have = 0;
        for (;;) {
            // Room for the rest of the current frame, so plain messages land
            // in place; a small step where the next frame's size is unknown.
            const uint64_t cap = std::min<uint64_t>(readLimit_.load() + 1, 16u << 20);
            const size_t want = msgCompressed_ ? kReadChunk
                                : frameRemain_ > 0 ? size_t(std::min<uint64_t>(frameRemain_, cap))
                                                   : 256;
            if (out.size() - have < want) out.resize(have + want);
            const size_t got = readDecoded(reinterpret_cast<uint8_t*>(out.data() + have), out.size() - have);
            if (end_) return std::nullopt;
            if (got == 0) break;
            have += got;
        }
        out.resize(have);
        return std::make_pair(type, std::move(out));
    });
    // Thrown outside guarded, so it isn't stored in readErr_ and end_ stays the answer for later
    // reads.
    if (!message) end_->Throw();
    return std::move(*message);
}

// Answers from the buffer alone and errs towards false: a control frame in front, a fragmented
// message or an unfinished current message all give false.
bool Conn::NextMessageBuffered() const {
    if (readErr_ || end_ || (inMessage_ && !msgRawDone_)) return false;
    auto r = [&]() -> std::optional<std::pair<FrameHeader, size_t>> {
        try {
            return DecodeHeader(rbuf_.data(), rbuf_.size());
        } catch (const Error&) {
            return std::nullopt;  // the read will tell
        }
    }();
    if (!r) return false;
    const FrameHeader& h = r->first;
    if ((h.opcode != BinaryMessage && h.opcode != TextMessage) || !h.fin) return false;
    return rbuf_.size() - r->second >= h.length;
}

NextMessage Conn::Next(Pings pings) {
    return guarded([&] {
        pingsToCaller_ = pings == Pings::ToCaller;
        // Clears the flag on exceptions too, so that pings met later by MessageReader or
        // ReadMessage go to the handler.
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{pingsToCaller_};
        const int type = startMessage();
        if (pingOut_) {
            NextMessage ping{PingMessage, MessageReader(), nullptr, std::move(*pingOut_)};
            pingOut_.reset();
            return ping;
        }
        if (end_) return NextMessage{0, MessageReader(), &*end_, {}};
        return NextMessage{type, MessageReader(this, msgSeq_), nullptr, {}};
    });
}

uint64_t MessageReader::FrameLeft() const {
    // A deflated frame's size says nothing of what it inflates to; a plain
    // one passed the read limit when its header came.
    return c_->msgSeq_ == seq_ && !c_->msgCompressed_ ? c_->frameRemain_ : 0;
}

size_t MessageReader::Read(void* buf, size_t len) {
    // An empty request must stop here, since readDecoded takes 0 bytes as the end of the message
    // and would then reject text paused in mid-character.
    if (c_->msgSeq_ != seq_ || len == 0) return 0;
    return c_->readChunk(static_cast<uint8_t*>(buf), len);
}

}  // namespace tq::net::ws
