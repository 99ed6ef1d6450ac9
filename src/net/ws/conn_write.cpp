// The writing half of Conn and its settings. Writers serialise on writeMu_;
// every frame leaves whole within one writev (several short frames may share one).
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "net/ws/conn.h"
#include "net/ws/error.h"

namespace tq::net::ws {

namespace {
std::string closeName(int code) {
    switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
    }
}
}  // namespace

// For example, code 1001 with text "bye" gives "websocket: close 1001 (going away): bye"; codes
// without a name show just the number.
std::string CloseText(int code, const std::string& text) {
    return "websocket: close " + std::to_string(code) + closeName(code) + (text.empty() ? "" : ": " + text);
}

// The base is initialised first, so the message is built from text before it is moved into text_.
CloseError::CloseError(int code, std::string text)
    : Error(CloseText(code, text)),
      code_(code),
      text_(std::move(text)) {}

Conn::Conn(ConnPtr nc, ConnOptions opt)
    : nc_(std::move(nc)),
      server_(opt.server),
      negotiated_(opt.compression),
      writeBufferSize_(opt.writeBufferSize),
      // a control frame and its header always fit
      rbuf_(std::max(opt.readBufferSize, kMaxControlPayload + kMaxHeaderSize), opt.maxReadBufferSize, opt.buffered),
      readLimit_(opt.readLimit) {}

Conn::~Conn() = default;

void Conn::WriteMessage(int type, std::string_view data) { writeMessage(type, data, false); }
void Conn::WriteMessageMore(int type, std::string_view data) { writeMessage(type, data, true); }

void Conn::Push() {
    std::lock_guard lk(writeMu_);
    nc_->push();
}

void Conn::writeMessage(int type, std::string_view data, bool more) {
    if (type != TextMessage && type != BinaryMessage && type != PingMessage && type != PongMessage &&
        type != CloseMessage)
        throw Error("websocket: bad write message type");
    if (IsControl(type) && data.size() > kMaxControlPayload) throw Error("websocket: invalid control frame");
    std::lock_guard lk(writeMu_);
    // Set again for each message, because WriteControl leaves its own deadline on the shared
    // connection.
    nc_->setWriteDeadline(Deadline(Deadline::duration(writeDeadline_.load())));
    // Control frames may not be fragmented, hence a maximum of 0, which means one frame. They also
    // drop `more` and go out at once.
    if (IsControl(type)) return writeFrames(type, data, false, 0);
    if (negotiated_ && writeCompression_.load()) {
        // Compressing under writeMu_ is required, as all writers share deflater_.
        const std::string z = deflater_.Compress(data, level_.load());
        return writeFrames(type, z, true, writeBufferSize_, more);
    }
    writeFrames(type, data, false, writeBufferSize_, more);
}

void Conn::WriteControl(int type, std::string_view payload, Deadline deadline) {
    if (!IsControl(type) || !IsKnownOpcode(type) || payload.size() > kMaxControlPayload)
        throw Error("websocket: invalid control frame");
    std::unique_lock lk(writeMu_, std::defer_lock);
    // The wait for the lock is measured on the wall clock: a steady one takes
    // pthread_mutex_clocklock, which the thread sanitizer does not follow. The
    // deadline itself stays monotonic.
    if (deadline == Deadline{}) {
        lk.lock();
    } else if (!lk.try_lock_until(std::chrono::system_clock::now() + (deadline - Deadline::clock::now()))) {
        throw NetError(NetError::Kind::Timeout, "websocket: write timeout");
    }
    // Only after the lock is held, or it would change the deadline of a write in progress on
    // another thread.
    nc_->setWriteDeadline(deadline);
    writeFrames(type, payload, false, 0);
}

void Conn::nextMask(uint8_t key[4]) {
    // Keys come from the CSPRNG in batches; one call per frame costs more
    // than the frame.
    if (maskPos_ == maskPool_.size()) {
        // One refill of 256 bytes serves 64 keys of four bytes, so the copy below never runs past
        // the pool. maskPos_ starts at the pool's size, which makes the first call fill it.
        if (RAND_bytes(maskPool_.data(), int(maskPool_.size())) != 1)
            throw Error("websocket: no random source for masking");
        maskPos_ = 0;
    }
    std::memcpy(key, maskPool_.data() + maskPos_, 4);
    maskPos_ += 4;
}

// Cuts the payload into frames of at most maxFrame bytes and sends up to 32 of them per call. With
// maxFrame 4096, a batch holds 131072 bytes, so 300000 bytes leave as two full batches and one of
// 37856 bytes in ten frames, the last carrying 992.
void Conn::writeFrames(int opcode, std::string_view payload, bool compressed, size_t maxFrame, bool more) {
    constexpr size_t kBatch = 32;  // frames per writev; a frame never spans two
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    size_t left = payload.size();
    bool first = true;
    // Runs at least once, as does the inner loop through f == 0, so an empty message still sends a
    // frame.
    do {
        const size_t batch = maxFrame == 0 ? left : std::min(left, maxFrame * kBatch);
        uint8_t* masked = nullptr;
        if (!server_ && batch > 0) {
            if (maskBuf_.size() < batch) maskBuf_.resize(batch);
            // Masking happens in a copy because the payload belongs to the caller and is
            // read-only. The buffer is kept between calls and only grows.
            std::memcpy(maskBuf_.data(), p, batch);
            masked = maskBuf_.data();
        }
        uint8_t heads[kBatch][kMaxHeaderSize];
        // Each frame needs up to two entries, its header and its payload.
        iovec iov[2 * kBatch];
        int count = 0;
        size_t off = 0;
        for (size_t f = 0; f < kBatch && (off < batch || f == 0); ++f) {
            const size_t n = maxFrame == 0 ? batch - off : std::min(batch - off, maxFrame);
            FrameHeader h;
            h.opcode = first ? opcode : ContinuationFrame;
            // Only the first frame carries the compression bit; the receiving side here rejects it
            // on continuations.
            h.rsv = first && compressed ? 4 : 0;
            // Final only when the frame ends its batch and that batch is all that is left, so
            // `more` has no effect on it: it concerns later messages.
            h.fin = off + n == batch && batch == left;
            h.length = n;
            h.masked = !server_;
            if (h.masked) nextMask(h.mask);
            iov[count++] = {heads[f], EncodeHeader(h, heads[f])};
            if (n > 0) {
                if (masked) ApplyMask(masked + off, n, h.mask, 0);
                iov[count++] = {const_cast<uint8_t*>(masked ? masked + off : p + off), n};
            }
            off += n;
            first = false;
        }
        p += batch;
        left -= batch;
        // Batches of one message follow each other at once.
        if (more || left > 0) nc_->writevMore(iov, count);
        else nc_->writev(iov, count);
    } while (left > 0);
}

// A handler already copied by the reading thread may still run once after being replaced here.
void Conn::SetPingHandler(PingHandler h) {
    std::lock_guard lk(handlerMu_);
    ping_ = std::move(h);
}

void Conn::SetPongHandler(PongHandler h) {
    std::lock_guard lk(handlerMu_);
    pong_ = std::move(h);
}

void Conn::SetCloseHandler(CloseHandler h) {
    std::lock_guard lk(handlerMu_);
    close_ = std::move(h);
}

void Conn::SetCompressionLevel(int level) {
    if (level < kMinCompressionLevel || level > kMaxCompressionLevel)
        throw Error("websocket: invalid compression level");
    level_.store(level);
}

void Conn::EnableWriteCompression(bool on) { writeCompression_.store(on); }
// Applies to the message being read as well, since the reading side loads the limit anew for each
// chunk.
void Conn::SetReadLimit(uint64_t bytes) { readLimit_.store(bytes); }
void Conn::SetReadDeadline(Deadline d) { nc_->setReadDeadline(d); }
// Stored as a tick count to fit an atomic. The next writeMessage picks it up; a write under way
// and WriteControl don't use it.
void Conn::SetWriteDeadline(Deadline d) { writeDeadline_.store(d.time_since_epoch().count()); }
std::string Conn::RemoteAddr() const { return nc_->remoteAddr(); }
std::string Conn::LocalAddr() const { return nc_->localAddr(); }
// Takes no lock, so it doesn't wait for a writer that is stuck. A read that fails because of it is
// reported as an end.
void Conn::Close() { nc_->close(); }

}  // namespace tq::net::ws
