// The one relay loop of every tunnel direction: read a chunk from a source,
// count it, write it to a sink, until the source ends or a write that ends
// the direction fails. What differs between directions is a RelayPolicy.
// One task runs one direction; the source is read and the sink written only
// by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tunnel/relay_direction.h"
#include "core/tunnel/stream_intr.h"
#include "core/tunnel/wsocket.h"
#include "util/one_thread.h"

namespace tq::core {

struct RelayPolicy {
    // Stream sources: the size of each read.
    size_t readSize = 0;
    // Usage counts the read size for every read instead of the bytes read.
    bool countReadSize = false;
    // False: a failed write is logged and the next chunk is read.
    bool writeFailureEnds = true;
    // An object both directions of the session share: with relay CPU
    // affinity on, they run on the CPU it picks. Null: not pinned.
    const void* sessionKey = nullptr;
    // The direction's table: every end and failed write is logged from it,
    // and a failed write that does not end the direction passes on at once.
    const RelayDirection* direction = nullptr;
    RelayIds ids;  // the ids its lines carry
};

// Where a direction reads from. Next returns the next chunk (valid until the
// following call), an empty optional when the source ended (End says how),
// and throws when the read fails.
class RelaySource {
public:
    virtual ~RelaySource() = default;
    virtual std::optional<std::string_view> Next() = 0;
    // How the source ended, once Next said it did: a clean end of stream
    // unless the source tells more.
    virtual RelayEnd End() const { return RelayEnd::SourceEnd(); }
    // Whether the next Next returns a chunk without waiting.
    virtual bool NextReady() { return false; }
    // What a failed write that does not end the direction passes on to the
    // source (sources of no connection ignore it).
    virtual void EndAs(PassOn) {}
    // The CPU that took in the source's last packet, or -1.
    virtual int IncomingCpu() const { return -1; }
    // Held by the one direction that reads it (checked in debug builds).
    util::OneThread& Reader() { return reader_; }

private:
    util::OneThread reader_{"a relay's source"};
};

class RelaySink {
public:
    virtual ~RelaySink() = default;
    virtual void Write(std::string_view chunk) = 0;
    // Write when the next chunk follows at once: it may wait to share the
    // packets of the next, until Push or a plain Write.
    virtual void WriteMore(std::string_view chunk) { Write(chunk); }
    virtual void Push() {}
    // The direction has ended, before its end is logged (a progress bar
    // finishes its line first).
    virtual void Ended() {}
};

// Data messages of a tunnel connection, into one reused buffer; their end is
// how the connection's reading ended (a close frame, an end of stream, a
// close here: a read that ended, not a clean end of stream). The buffer is
// sized by the frames as they come, and one that a message made grow past
// kKeptBytes is let go before the next, so an idle tunnel holds no large
// message's room.
class MessageSource : public RelaySource {
public:
    static constexpr size_t kKeptBytes = 64 * 1024;
    explicit MessageSource(WSocket& conn) : conn_(conn) {}
    std::optional<std::string_view> Next() override;
    RelayEnd End() const override { return RelayEnd::Read(*conn_.End()); }
    bool NextReady() override { return conn_.NextMessageBuffered(); }
    void EndAs(PassOn how) override { Apply(how, conn_); }
    int IncomingCpu() const override;

private:
    void grow(size_t at, size_t need);

    WSocket& conn_;
    std::unique_ptr<char[]> buf_;  // not zeroed: pages count only once written
    size_t cap_ = 0;
};

// Chunks of up to `readSize` bytes from a local stream: the chunks reads of
// `readSize` would give. While the stream keeps a read full, one read takes
// up to kBatchBytes and hands them out in turn, so a bulk transfer costs a
// read call per batch instead of one per chunk.
class StreamSource : public RelaySource {
public:
    static constexpr size_t kBatchBytes = 16 * 1024;
    StreamSource(StreamIntr& s, size_t readSize);
    std::optional<std::string_view> Next() override;
    // Chunks left of the batch, or a full read that the stream has more for.
    bool NextReady() override { return pos_ < len_ || (full_ && s_.ReadReady()); }
    void EndAs(PassOn how) override { Apply(how, s_); }
    int IncomingCpu() const override { return s_.IncomingCpu(); }

private:
    StreamIntr& s_;
    const size_t readSize_;
    const size_t maxCap_;  // a whole number of chunks
    size_t cap_;           // grows from readSize_ by doubling while reads come back full
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0, len_ = 0;
    bool full_ = false;
};

// Each chunk as one binary message.
class MessageSink : public RelaySink {
public:
    explicit MessageSink(WSocket& conn) : conn_(conn) {}
    void Write(std::string_view chunk) override;
    void WriteMore(std::string_view chunk) override;
    void Push() override { conn_.Push(); }

private:
    WSocket& conn_;
};

class StreamSink : public RelaySink {
public:
    explicit StreamSink(StreamIntr& s) : s_(s) {}
    void Write(std::string_view chunk) override;
    void WriteMore(std::string_view chunk) override { s_.WriteMore(chunk.data(), chunk.size()); }
    void Push() override { s_.Push(); }

private:
    StreamIntr& s_;
};

// Reads a tunnel connection that carries nothing this side uses, so that
// its handlers run, until reading ends; returns how (logged by no one).
RelayEnd ReadUntilEnd(WSocket& conn);

// Runs the direction until it ends; returns how (already reported).
RelayEnd Relay(RelaySource& from, RelaySink& to, std::atomic<int64_t>& usage, const RelayPolicy& policy);

}  // namespace tq::core
