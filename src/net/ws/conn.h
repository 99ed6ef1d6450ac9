// A WebSocket connection over a net::Conn. Threads: one reading thread
// (Next / ReadMessage and the handlers, which run on it), any number of
// writers (WriteMessage / WriteControl are serialised inside), and a closer;
// the setters may be called from any thread.
//
// Reading ends as a result, not an exception, in the ways every connection
// ends (ReadEnd: the peer's close frame, the end of stream, a close here):
// Next returns it, and it stays the answer of every later read. Failures are
// exceptions: net::NetError for the network, ws::Error for protocol faults
// and refused operations; a read that failed keeps failing with the same
// error. A handler ends the read by throwing, and the read throws that.
// ReadMessage throws the ends as well (ws::CloseError for a close frame,
// net::NetError for the others), for callers that want one exception.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/conn.h"
#include "net/ws/deflate.h"
#include "net/ws/frame.h"
#include "net/ws/read_buffer.h"
#include "net/ws/read_end.h"
#include "net/ws/utf8.h"
#include "util/one_thread.h"

namespace tq::net::ws {

using PingHandler = std::function<void(const std::string& payload)>;
using PongHandler = std::function<void(const std::string& payload)>;
using CloseHandler = std::function<void(int code, const std::string& text)>;

inline constexpr int CloseNormalClosure = 1000;
inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseNoStatusReceived = 1005;
inline constexpr int CloseInvalidFramePayloadData = 1007;
inline constexpr int CloseMessageTooBig = 1009;

// The most one message may carry unless the connection says otherwise.
inline constexpr uint64_t kDefaultReadLimit = 64ull << 20;

struct ConnOptions {
    bool server = false;
    // The read buffer's size, and the most it grows to while reads keep
    // filling it (0: no growth).
    size_t readBufferSize = 4096;
    size_t maxReadBufferSize = 0;
    uint64_t readLimit = kDefaultReadLimit;  // per message, after decompression
    // Largest frame payload written; a longer message leaves in fragments.
    // 0 writes every message as one frame.
    size_t writeBufferSize = 4096;
    bool compression = false;  // permessage-deflate was negotiated
    std::string buffered;      // bytes already read past the handshake
};

class Conn;

// The payload of one data message, read in pieces. It reads nothing once the
// connection has moved on to a later message; the Conn must outlive it.
class MessageReader {
public:
    MessageReader(Conn* c = nullptr, uint64_t seq = 0) : c_(c), seq_(seq) {}
    // Returns 0 at the end of the message, and when reading ended inside it
    // (then the Conn's End says how).
    size_t Read(void* buf, size_t len);
    // Bytes of the message's current frame not yet read (0 when deflated):
    // at least this much of the message is still to come, within the limit.
    uint64_t FrameLeft() const;

private:
    Conn* c_;
    uint64_t seq_;
};

// The next data message's type and reader, or, with `end` set, how reading
// ended before one came; or, of Next(Pings::ToCaller), a ping frame (type
// PingMessage) with its payload.
struct NextMessage {
    int type = 0;
    MessageReader reader;
    const ReadEnd* end = nullptr;  // the Conn's own, valid while it lives
    std::string ping;              // the ping's payload
};

// Where the ping frames that Next reads go: to the ping handler (or the
// automatic pong), or back to the caller as Next's result, so that the
// caller acts on one outside the read.
enum class Pings : uint8_t { ToHandler, ToCaller };

class Conn {
public:
    Conn(ConnPtr nc, ConnOptions opt);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // One whole message. Data types 1 and 2 may be compressed and fragmented;
    // control types go out as one frame, refused when over 125 bytes.
    void WriteMessage(int type, std::string_view data);
    // The same while another message follows at once: the frames may wait
    // for it to fill their packets, until a plain write or Push.
    void WriteMessageMore(int type, std::string_view data);
    void Push();
    // A control frame (ping, pong or close) with its own write deadline.
    void WriteControl(int type, std::string_view payload, Deadline deadline);

    // The next data message's type and a reader, or how reading ended;
    // unread rest of the previous message is discarded. Control frames before
    // it go to the handlers, except pings with Pings::ToCaller: Next returns
    // at each of those, and reads on from there when called again. Pings
    // inside a message that MessageReader reads go to the handler.
    NextMessage Next(Pings pings = Pings::ToHandler);
    // The next data message, whole; control frames before and inside it go to
    // the handlers. Throws when reading ended instead (see above).
    std::pair<int, std::string> ReadMessage();
    // Whether a whole data frame that begins a message is already buffered, so
    // Next and reading it wait for nothing. Reading thread only.
    bool NextMessageBuffered() const;
    // How reading ended; null while it goes on. Reading thread only.
    const ReadEnd* End() const { return end_ ? &*end_ : nullptr; }

    // nullptr restores the default (ping: pong with the payload; pong: none;
    // close: a close frame echoing the code).
    void SetPingHandler(PingHandler h);
    void SetPongHandler(PongHandler h);
    void SetCloseHandler(CloseHandler h);

    void SetCompressionLevel(int level);  // -2..9
    void EnableWriteCompression(bool on);
    void SetReadLimit(uint64_t bytes);  // per message, after decompression

    void SetReadDeadline(Deadline d);
    void SetWriteDeadline(Deadline d);  // kept for later writes
    std::string RemoteAddr() const;
    std::string LocalAddr() const;
    void Close();  // at once, without a close frame
    ConnPtr UnderlyingConn() const { return nc_; }

private:
    friend class MessageReader;
    struct Violation {
        std::string text;
        int code;
    };

    template <typename F>
    auto guarded(F&& f) -> decltype(f());
    [[noreturn]] void violate(const Violation& v);

    // reading, on the reading thread only. Where one returns false (or 0 for
    // no opcode or no bytes), reading has ended and end_ says how, or a ping
    // for the caller came (pingOut_).
    template <typename F>
    bool fromNet(F&& read);
    bool fill(size_t n);
    bool nextHeader(bool continuation, FrameHeader& h);
    void checkHeader(const FrameHeader& h, bool continuation);
    bool handleControl(const FrameHeader& h);
    // The next data frame, made current (frame_); control frames on the way
    // are handled.
    bool nextDataHeader(bool continuation);
    void handleClose(const std::string& payload);
    int startMessage();
    size_t readRaw(uint8_t* dst, size_t n);
    size_t readInflated(uint8_t* dst, size_t n);
    // The message's payload as the application gets it; text is checked.
    size_t readDecoded(uint8_t* dst, size_t n);
    size_t readChunk(uint8_t* dst, size_t n);

    // writing, under writeMu_
    void writeMessage(int type, std::string_view data, bool more);
    void writeFrames(int opcode, std::string_view payload, bool compressed, size_t maxFrame, bool more = false);
    void nextMask(uint8_t key[4]);

    ConnPtr nc_;
    const bool server_;
    const bool negotiated_;
    const size_t writeBufferSize_;

    ReadBuffer rbuf_;
    std::exception_ptr readErr_;
    std::optional<ReadEnd> end_;
    bool pingsToCaller_ = false;            // during Next(Pings::ToCaller)
    std::optional<std::string> pingOut_;   // the ping it returns
    util::OneThread reader_{"the reading side of a WebSocket connection"};
    bool inMessage_ = false;  // a data message is being read
    bool msgCompressed_ = false;
    bool msgText_ = false;
    Utf8Check utf8_;  // of the text message being read
    bool msgRawDone_ = false;
    uint64_t msgSeq_ = 0;
    uint64_t msgSize_ = 0;      // raw payload bytes of the message so far
    uint64_t msgInflated_ = 0;  // of those, inflated bytes
    FrameHeader frame_;
    uint64_t frameRemain_ = 0, framePos_ = 0;
    Decompressor inflater_;
    std::string pending_;  // decompressed, not yet handed out
    size_t pendingPos_ = 0;
    std::atomic<uint64_t> readLimit_;

    std::mutex handlerMu_;
    PingHandler ping_;
    PongHandler pong_;
    CloseHandler close_;

    std::timed_mutex writeMu_;
    Compressor deflater_;
    std::vector<uint8_t> maskBuf_;
    std::array<uint8_t, 256> maskPool_{};
    size_t maskPos_ = maskPool_.size();
    std::atomic<int> level_{kDefaultCompressionLevel};
    std::atomic<bool> writeCompression_{true};
    std::atomic<Deadline::rep> writeDeadline_{0};
};

}  // namespace tq::net::ws
