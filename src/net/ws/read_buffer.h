// ReadBuffer: the bytes a connection has read from the network and not yet
// parsed. It starts at its base size and doubles, up to its most, while
// reads keep filling it, so a busy connection takes many frames per read;
// after a run of reads that each fit the base size it goes back to that
// size, so an interactive connection holds little. Used by the
// connection's one reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "net/conn.h"

namespace tq::net::ws {

class ReadBuffer {
public:
    // `initial`: bytes read past the handshake.
    ReadBuffer(size_t base, size_t most, std::string_view initial);

    const uint8_t* data() const { return buf_.get() + pos_; }  // the unread bytes
    size_t size() const { return end_ - pos_; }
    size_t capacity() const { return cap_; }
    void consume(size_t n) { pos_ += n; }
    // Reads from `nc` until at least `n` (at most the base size) bytes are
    // unread; false when the stream ended first. Failures of `nc` are thrown.
    bool fill(Conn& nc, size_t n);

    // Reads in a row that fit the base size before the buffer goes back to it.
    static constexpr int kSmallReadsToShrink = 16;

private:
    // Moves the unread bytes to the front of a buffer of `cap` bytes.
    void reshape(size_t cap);

    const size_t base_, most_;
    std::unique_ptr<uint8_t[]> buf_;  // not zeroed: pages count only once read into
    size_t cap_;
    size_t pos_ = 0, end_ = 0;
    bool lastFull_ = false;  // the last read filled the room it had
    int smallReads_ = 0;
};

}  // namespace tq::net::ws
