// Conn: a bidirectional byte stream with deadlines, the contract every
// network connection of the process meets. One reader, one writer and a
// closer may act at the same time from different threads.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace tq::net {

// Deadlines are on the monotonic clock, so a step of the wall clock moves
// none of them; a caller holding a wall-clock time converts it once.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline{} means none

// Every failure of a network operation. `timeout()` is true when a deadline
// passed; `closed()` when the connection was closed locally.
class NetError : public std::runtime_error {
public:
    enum class Kind { Io, Timeout, Closed, Eof };
    NetError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool timeout() const { return kind_ == Kind::Timeout; }
    bool closed() const { return kind_ == Kind::Closed; }
    bool eof() const { return kind_ == Kind::Eof; }

private:
    Kind kind_;
};

class Conn {
public:
    virtual ~Conn() = default;

    // Reads at least one byte; returns 0 at end of stream. Throws NetError.
    virtual size_t read(void* buf, size_t len) = 0;
    // Writes every byte (or throws NetError).
    virtual void write(const void* buf, size_t len) = 0;
    // Writes every byte of every buffer, as one call where the platform allows.
    virtual void writev(const iovec* iov, int count) = 0;
    // writev when more is about to follow at once: the transport may hold
    // the bytes back to fill its packets until push() or a plain write.
    virtual void writevMore(const iovec* iov, int count) { writev(iov, count); }
    virtual void push() {}
    // Bytes a read would return now without waiting, where the transport
    // can tell; 0 when it cannot.
    virtual size_t readable() { return 0; }
    // The CPU that took in the connection's last packet, or -1 where the
    // transport cannot tell.
    virtual int incomingCpu() const { return -1; }
    // Idempotent; wakes every blocked read and write, which then fail.
    virtual void close() = 0;
    // Like close, but where the transport can tell it, the peer sees a cut
    // connection rather than an end of stream.
    virtual void reset() { close(); }
    virtual void setReadDeadline(Deadline d) = 0;
    virtual void setWriteDeadline(Deadline d) = 0;
    // "host:port" texts; IPv6 hosts in brackets.
    virtual std::string localAddr() const = 0;
    virtual std::string remoteAddr() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// The hold buffer of a transport that joins small writes (writevMore):
// appends the buffers' bytes, and empties it after a send, letting go of
// the memory when one large write made it grow.
void HoldBytes(std::string& held, const iovec* iov, int count);
void ClearHeld(std::string& held);

}  // namespace tq::net
