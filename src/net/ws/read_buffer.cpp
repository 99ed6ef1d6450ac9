/*
 * Buffers incoming bytes so that a caller can ask for n contiguous ones, and fits its capacity to
 * the traffic. Each fill that must read first moves the unread bytes to the front through reshape.
 */
#include "net/ws/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace tq::net::ws {

ReadBuffer::ReadBuffer(size_t base, size_t most, std::string_view initial)
    : base_(base), most_(std::max(base, most)), cap_(std::max(base, initial.size())) {
    buf_.reset(new uint8_t[cap_]);
    std::memcpy(buf_.get(), initial.data(), initial.size());
    end_ = initial.size();
}

void ReadBuffer::reshape(size_t cap) {
    const size_t have = end_ - pos_;
    if (cap != cap_) {
        std::unique_ptr<uint8_t[]> next(new uint8_t[cap]);
        std::memcpy(next.get(), buf_.get() + pos_, have);
        buf_ = std::move(next);
        cap_ = cap;
    } else if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, have);
    }
    pos_ = 0;
    end_ = have;
}

bool ReadBuffer::fill(Conn& nc, size_t n) {
    if (end_ - pos_ >= n) return true;
    size_t cap = cap_;
    // Doubles after a read that filled all the room, say 4096 to 8192, up to most_. A run of small
    // reads drops it back to base_, provided the unread bytes fit.
    if (lastFull_ && cap_ < most_) cap = std::min(cap_ * 2, most_);
    else if (smallReads_ >= kSmallReadsToShrink && cap_ > base_ && end_ - pos_ <= base_) cap = base_;
    reshape(cap);
    while (end_ < n) {
        const size_t room = cap_ - end_;
        const size_t got = nc.read(buf_.get() + end_, room);
        // End of stream before n bytes; those already read stay in the buffer.
        if (got == 0) return false;
        end_ += got;
        lastFull_ = got == room;
        smallReads_ = got <= base_ ? smallReads_ + 1 : 0;
    }
    return true;
}

}  // namespace tq::net::ws
