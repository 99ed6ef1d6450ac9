/*
 * Moves one tunnel direction's data from a source to a sink, with sources and sinks for tunnel
 * messages and local streams. A source hands out views into its own buffer, so Relay finishes with
 * each chunk before it asks for the next. After each chunk the source says whether another is
 * ready, and that picks a write that may wait or a plain one. Exceptions from reads and writes
 * become RelayEnd values.
 */
#include "core/tunnel/relay.h"

#include <algorithm>
#include <cstring>

#include "core/tunnel/relay_cpu.h"
#include "core/tunnel/relay_follow.h"
#include "net/ws/frame.h"
#include "util/panic.h"

namespace tq::core {

// Keeps the first `at` bytes, the part of the message read so far. The new size is the largest of
// the three values: from 512, a need of 700 gives 1024 and a need of 5000 gives 5000.
void MessageSource::grow(size_t at, size_t need) {
    // Tunnel messages are small; the buffer doubles for a larger one.
    constexpr size_t kMinRelayBuffer = 512;
    const size_t cap = std::max({kMinRelayBuffer, need, cap_ * 2});
    std::unique_ptr<char[]> next(new char[cap]);
    if (at > 0) std::memcpy(next.get(), buf_.get(), at);
    buf_ = std::move(next);
    cap_ = cap;
}

std::optional<std::string_view> MessageSource::Next() {
    // Released here and not when the message is returned, because the caller's view points into
    // this buffer until the next call.
    if (cap_ > kKeptBytes) {
        buf_.reset();
        cap_ = 0;
    }
    auto next = conn_.Next();
    if (next.end) return std::nullopt;
    size_t n = 0;
    for (;;) {
        // Room for the rest of the frame and a byte more, where the end shows.
        const size_t need = n + static_cast<size_t>(next.reader.FrameLeft()) + 1;
        // A first frame of 100 bytes needs 101, so an empty buffer becomes 512. At least one byte
        // is free at every read; a result of 0 therefore means the message ended, not that the
        // buffer was full.
        if (need > cap_) grow(n, need);
        const size_t got = next.reader.Read(buf_.get() + n, cap_ - n);
        if (got > 0) {
            n += got;
            continue;
        }
        // A message that reading's end cut short is not relayed.
        if (conn_.End()) return std::nullopt;
        return std::string_view(buf_.get(), n);
    }
}

int MessageSource::IncomingCpu() const { return conn_.UnderlyingConn()->UnderlyingConn()->incomingCpu(); }

// `readSize` must not be 0, as it is a divisor here. A size of 1000 gives a largest batch of
// 16000; a size of 32768 divides to 0 chunks, so the batch stays at one chunk of 32768.
StreamSource::StreamSource(StreamIntr& s, size_t readSize)
    : s_(s),
      readSize_(readSize),
      maxCap_(std::max(readSize, kBatchBytes / readSize * readSize)),
      cap_(readSize),
      buf_(new char[readSize]) {}

std::optional<std::string_view> StreamSource::Next() {
    // True at the first call too, with both at 0. The buffer is replaced or refilled only once all
    // its chunks were handed out, so nothing needs copying.
    if (pos_ == len_) {
        if (full_ && cap_ < maxCap_) {
            // With a `readSize` of 3000 the capacity goes 3000, 6000, 12000, 15000. Each is a
            // whole number of chunks, so a full read leaves no short last chunk.
            cap_ = std::min(cap_ * 2, maxCap_);
            buf_.reset(new char[cap_]);  // untouched until read into
        }
        len_ = s_.Read(buf_.get(), cap_);
        pos_ = 0;
        full_ = len_ == cap_;
        if (len_ == 0) return std::nullopt;
    }
    const size_t n = std::min(readSize_, len_ - pos_);
    std::string_view chunk(buf_.get() + pos_, n);
    pos_ += n;
    return chunk;
}

void MessageSink::Write(std::string_view chunk) { conn_.WriteMessage(net::ws::BinaryMessage, chunk); }
void MessageSink::WriteMore(std::string_view chunk) { conn_.WriteMessageMore(net::ws::BinaryMessage, chunk); }

void StreamSink::Write(std::string_view chunk) { s_.Write(chunk.data(), chunk.size()); }

namespace {

// The end of `kind` that the failure being handled stands for.
RelayEnd failedNow(RelayEnd::Kind kind, const std::exception* e) {
    // Call it only inside a catch block: without `e` the text comes from the exception being
    // handled.
    return e ? RelayEnd::Failed(kind, *e) : RelayEnd::Failed(kind, util::FailureText(std::current_exception()));
}

}  // namespace

RelayEnd ReadUntilEnd(WSocket& conn) {
    try {
        for (;;)
            if (const auto next = conn.Next(); next.end) return RelayEnd::Read(*next.end);
    } catch (const std::exception& e) {
        return failedNow(RelayEnd::Kind::ReadFailed, &e);
    } catch (...) {
        return failedNow(RelayEnd::Kind::ReadFailed, nullptr);
    }
}

RelayEnd Relay(RelaySource& from, RelaySink& to, std::atomic<int64_t>& usage, const RelayPolicy& policy) {
    TQ_ONE_THREAD(from.Reader());
    const RelayCpuPin pin(policy.sessionKey);
    // Following is switched on only where the pin did not take hold, so the two never steer the
    // same thread.
    RelayCpuFollow follow([&from] { return from.IncomingCpu(); }, !pin.Pinned() && RelayCpuFollow::On());
    // A chunk written with "more" waits for the next one; every way out of
    // the loop pushes it first, so nothing that could be sent is held.
    bool corked = false;
    auto push = [&] {
        if (!corked) return;
        // Cleared before the push, so a push that throws is not tried again.
        corked = false;
        try {
            to.Push();
        } catch (...) {
            // the next write or the end tells
        }
    };
    auto log = [&](const RelayEnd& e) {
        if (policy.direction) LogRelayEnd(*policy.direction, policy.ids, e);
    };
    // Held data goes out before the sink is told of the end.
    auto end = [&](RelayEnd e) {
        push();
        to.Ended();
        log(e);
        return e;
    };
    for (;;) {
        std::optional<std::string_view> chunk;
        try {
            chunk = from.Next();
        } catch (const std::exception& e) {
            return end(failedNow(RelayEnd::Kind::ReadFailed, &e));
        } catch (...) {
            return end(failedNow(RelayEnd::Kind::ReadFailed, nullptr));
        }
        if (!chunk) return end(from.End());
        // Counted before the write, so a chunk whose write fails is counted too. With
        // `countReadSize` and a read size of 4096, a chunk of 10 bytes counts 4096.
        usage += static_cast<int64_t>(policy.countReadSize ? policy.readSize : chunk->size());
        follow.Relayed(chunk->size());
        std::optional<RelayEnd> failed;
        try {
            if (from.NextReady()) {
                to.WriteMore(*chunk);
                corked = true;
            } else {
                to.Write(*chunk);
                corked = false;
            }
        } catch (const std::exception& e) {
            failed = failedNow(RelayEnd::Kind::WriteFailed, &e);
        } catch (...) {
            failed = failedNow(RelayEnd::Kind::WriteFailed, nullptr);
        }
        if (failed) {
            // Keeps `end` from pushing on a sink whose write just failed.
            corked = false;
            if (policy.writeFailureEnds) return end(*failed);
            log(*failed);
            // The loop goes on after this; the direction then ends when the source does, or when a
            // later read fails.
            if (policy.direction) from.EndAs(ActionOf(*policy.direction, *failed));
        }
    }
}

}  // namespace tq::core
