// TcpConn: a stream socket behind the Conn contract, one descriptor per
// connection. A read without a deadline blocks in the receive itself (one
// system call per read); a read with a deadline and every other wait is a
// poll on the socket alone. close() wakes the waiters by shutting the socket
// down, and a deadline moved while a thread waits interrupts that thread with
// a signal, so both take effect at once. One reader, one writer and any
// number of closers may use it concurrently (the waits of a TLS layer on top
// included).
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include "net/conn.h"

namespace tq::net {

// Sent to a thread waiting on a TcpConn whose deadline moved. Its handler does
// nothing and is installed without SA_RESTART, so the wait returns early;
// it is ignored by default, so a stray one harms nothing.
inline constexpr int kWakeSignal = SIGURG;

class TcpConn : public Conn {
public:
    // Takes ownership of a connected socket; makes it non-blocking and sets
    // TCP_NODELAY where the socket is TCP.
    explicit TcpConn(int fd);
    ~TcpConn() override;
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    size_t read(void* buf, size_t len) override;
    void write(const void* buf, size_t len) override;
    void writev(const iovec* iov, int count) override;
    // Held back here until push(), a plain write, or kHoldLimit bytes, so a
    // run of small writes costs one send.
    void writevMore(const iovec* iov, int count) override;
    void push() override;
    static constexpr size_t kHoldLimit = 16 * 1024;
    size_t readable() override;
    int incomingCpu() const override;
    void close() override;
    void setReadDeadline(Deadline d) override;
    void setWriteDeadline(Deadline d) override;
    std::string localAddr() const override { return local_; }
    std::string remoteAddr() const override { return remote_; }

    // Half-close: the peer reads end of stream, reading here goes on.
    void closeWrite();
    // Closes with a reset instead of an end of stream, so the peer can tell
    // a cut connection from a finished one.
    void reset() override;
    bool isClosed() const { return closed_.load(); }
    // How long a read that finds nothing looks again without blocking before
    // it polls; ReadSpinMicroseconds() unless set here, by the reader only.
    void setReadSpin(int64_t microseconds) { spinMicros_ = microseconds; }

    // Building blocks for layers that drive the fd themselves (TLS): block
    // until the socket is readable/writable, honouring the deadline of that
    // direction and close(). Throw NetError on time-out or close.
    void waitReadable();
    void waitWritable();
    // Hands the descriptor to such a layer: from the first call on it is
    // non-blocking, as the layer's own calls on it expect, and read() polls.
    int fd();
    // "read tcp L->R: " + what, the Go form of a connection error text.
    std::string errorText(const char* op, const std::string& what) const;

private:
    struct Waiter {
        pthread_t thread;
        bool reading;
        bool receiving;  // in the blocking receive rather than a poll
        bool kicked;     // sent the receive's wake signal
        Waiter* next;
    };
    class Enlisted;

    void waitFor(short events, const std::atomic<int64_t>& deadline, bool reading, const char* op);
    // One receive that blocks until data, end of stream, close() or a
    // deadline set meanwhile; -1 with errno as recv gives it.
    ssize_t receiveBlocking(void* buf, size_t len);
    // Interrupts the threads waiting in that direction.
    void kick(bool reading);
    void sendAll(const iovec* iov, int count, int flags);
    // Sends what writevMore held, before `iov` when given; `more` keeps the
    // last partial segment for what follows.
    void sendHeld(const iovec* iov, int count, int more);
    // Lets the kernel send what MSG_MORE kept back.
    void uncork();
    [[noreturn]] void throwErrno(const char* op, int err) const;

    int fd_;
    std::mutex waitMu_;
    Waiter* waiters_ = nullptr;  // threads inside waitFor or receiveBlocking, under waitMu_
    bool receiveBounded_ = false;  // SO_RCVTIMEO set by a kick, under waitMu_
    std::atomic<bool> driven_{false};  // fd() was handed out
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> readDeadline_{0};
    std::atomic<int64_t> writeDeadline_{0};
    std::string local_;
    std::string remote_;
    // reader only
    bool drained_ = false;  // the last read came back short
    int64_t spinMicros_;
    // writer only
    std::string held_;
    bool corked_ = false;  // sent with MSG_MORE since the last push
};

}  // namespace tq::net
