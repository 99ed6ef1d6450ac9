/*
 * Moves data one way: Relay pulls a chunk from a source, counts it as usage and hands it to a
 * sink, until the source ends, a read fails or, if the policy says so, a write fails. Chunks are
 * views into the source's own buffer, good only until its next read. Read and write errors come
 * back inside RelayEnd, where EndedByCloseFrame can examine them.
 */
#include "core/relay.h"

#include <algorithm>

#include "net/ws/error.h"
#include "net/ws/frame.h"

namespace tq::core {

// Never returns nullopt: an empty message is an empty chunk, and the connection's end arrives as
// an exception from the reader.
std::optional<std::string_view> MessageSource::Next() {
    constexpr size_t kMinRelayBuffer = 4096;
    auto [type, reader] = conn_.NextReader();
    size_t n = 0;
    for (;;) {
        // Only a read of 0 marks the message's end, so there must be room for one more read. A
        // 5000-byte message fills 4096, doubles the buffer to 8192, reads 904 more, then gets 0.
        if (n == buf_.size()) buf_.resize(std::max(kMinRelayBuffer, buf_.size() * 2));
        const size_t got = reader.Read(buf_.data() + n, buf_.size() - n);
        if (got == 0) return std::string_view(buf_.data(), n);
        n += got;
    }
}

std::optional<std::string_view> StreamSource::Next() {
    const size_t n = s_.Read(buf_.data(), buf_.size());
    full_ = n == buf_.size();
    if (n == 0) return std::nullopt;
    return std::string_view(buf_.data(), n);
}

void MessageSink::Write(std::string_view chunk) { conn_.WriteMessage(net::ws::BinaryMessage, chunk); }
void MessageSink::WriteMore(std::string_view chunk) { conn_.WriteMessageMore(net::ws::BinaryMessage, chunk); }

void StreamSink::Write(std::string_view chunk) { s_.Write(chunk.data(), chunk.size()); }

// Rethrowing is how the stored exception's type is tested; a null one must be ruled out first.
bool EndedByCloseFrame(const RelayEnd& end) {
    if (end.kind != RelayEnd::Kind::ReadFailed || !end.error) return false;
    try {
        std::rethrow_exception(end.error);
    } catch (const net::ws::CloseError&) {
        return true;
    } catch (...) {
        return false;
    }
}

RelayEnd Relay(RelaySource& from, RelaySink& to, std::atomic<int64_t>& usage, const RelayPolicy& policy) {
    // A chunk written with "more" waits for the next one; every way out of
    // the loop pushes it first, so nothing that could be sent is held.
    bool corked = false;
    auto push = [&] {
        if (!corked) return;
        corked = false;
        try {
            to.Push();
        } catch (...) {
            // the next write or the end tells
        }
    };
    auto end = [&](RelayEnd e) {
        push();
        if (policy.report) policy.report(e);
        return e;
    };
    for (;;) {
        std::optional<std::string_view> chunk;
        try {
            chunk = from.Next();
        } catch (...) {
            return end({RelayEnd::Kind::ReadFailed, std::current_exception()});
        }
        if (!chunk) return end({RelayEnd::Kind::SourceEnded, nullptr});
        // Counted before the write, so a chunk whose write fails is still in the usage.
        usage += static_cast<int64_t>(policy.countReadSize ? policy.readSize : chunk->size());
        try {
            if (from.NextReady()) {
                to.WriteMore(*chunk);
                corked = true;
            } else {
                to.Write(*chunk);
                corked = false;
            }
        } catch (...) {
            // Cleared so that end does not push a sink that has just failed.
            corked = false;
            RelayEnd failed{RelayEnd::Kind::WriteFailed, std::current_exception()};
            // Otherwise the failure is only reported and the loop goes on reading, so report can
            // run several times in one relay.
            if (policy.writeFailureEnds) return end(failed);
            end(failed);
        }
    }
}

}  // namespace tq::core
