#include "net/tcp_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "net/errno_text.h"
#include "net/addr.h"
#include "net/read_spin.h"

namespace tq::net {

namespace {

int64_t toTicks(Deadline d) { return d.time_since_epoch().count(); }

std::string endpointText(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return "";
    return sockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

// Sent to a thread blocked in a receive whose deadline was set. Unlike
// kWakeSignal it stays unblocked in the threads that receive (a receive has
// no mask of its own to swap in); a real-time signal, so nothing but a kick
// sends it.
int receiveWakeSignal() { return SIGRTMIN; }

void installWakeHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the interrupted poll or receive must return
        ::sigaction(kWakeSignal, &sa, nullptr);
        ::sigaction(receiveWakeSignal(), &sa, nullptr);
    });
}

timeval timevalOf(std::chrono::nanoseconds ns) {
    // SO_RCVTIMEO's zero means "no limit": a bound that has passed is the least one.
    ns = std::max(ns, std::chrono::nanoseconds(1000));
    return {static_cast<time_t>(ns.count() / 1000000000), static_cast<suseconds_t>(ns.count() % 1000000000 / 1000)};
}

}  // namespace

// A thread inside waitFor: listed for kick() with kWakeSignal blocked, so a
// signal sent between its last look at the deadline and ppoll() stays
// pending until ppoll() unblocks it and returns at once. A thread that has
// waited once keeps the signal blocked outside its waits (two mask changes
// per wait saved), so no signal reaches it outside a wait; one still pending
// only makes a later wait look again.
// A thread inside receiveBlocking is listed as receiving, with the
// receive's signal unblocked. One of those that lands after the receive
// returned is taken in before the thread leaves, so it interrupts nothing
// else.
class TcpConn::Enlisted {
public:
    Enlisted(TcpConn& c, bool reading, bool receiving = false)
        : c_(c), me_{pthread_self(), reading, receiving, false, nullptr} {
        if (receiving) {
            thread_local const bool unblocked = [] {
                sigset_t wake;
                sigemptyset(&wake);
                sigaddset(&wake, receiveWakeSignal());
                return pthread_sigmask(SIG_UNBLOCK, &wake, nullptr) == 0;
            }();
            (void)unblocked;
        }
        thread_local const sigset_t during = [] {
            sigset_t wake, saved;
            sigemptyset(&wake);
            sigaddset(&wake, kWakeSignal);
            pthread_sigmask(SIG_BLOCK, &wake, &saved);
            sigdelset(&saved, kWakeSignal);
            return saved;
        }();
        during_ = &during;
        std::lock_guard lk(c_.waitMu_);
        me_.next = c_.waiters_;
        c_.waiters_ = &me_;
        if (receiving) std::swap(boundLeft_, c_.receiveBounded_);
    }
    ~Enlisted() {
        {
            std::lock_guard lk(c_.waitMu_);
            Waiter** at = &c_.waiters_;
            while (*at != &me_) at = &(*at)->next;
            *at = me_.next;
        }
        // The kick sent its signal under waitMu_, so it is pending here if
        // not taken yet; a system call's return delivers it.
        if (me_.kicked) ::syscall(SYS_getppid);
    }
    const sigset_t* duringWait() const { return during_; }
    // A receiving thread: an earlier kick's bound is still on the socket.
    bool boundLeft() const { return boundLeft_; }

private:
    TcpConn& c_;
    Waiter me_;
    const sigset_t* during_;
    bool boundLeft_ = false;
};

TcpConn::TcpConn(int fd) : fd_(fd), spinMicros_(ReadSpinMicroseconds()) {
    installWakeHandlers();
    // Blocking, so that a read without a deadline waits in its receive; every
    // other call on the socket says MSG_DONTWAIT or polls.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on unix sockets
    local_ = endpointText(fd_, false);
    remote_ = endpointText(fd_, true);
}

TcpConn::~TcpConn() { ::close(fd_); }

std::string TcpConn::errorText(const char* op, const std::string& what) const {
    return std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + what;
}

void TcpConn::throwErrno(const char* op, int err) const {
    throw NetError(NetError::Kind::Io, errorText(op, errnoText(err)));
}

void TcpConn::waitFor(short events, const std::atomic<int64_t>& deadline, bool reading, const char* op) {
    Enlisted waiting(*this, reading);
    for (;;) {
        if (closed_) throw NetError(NetError::Kind::Closed, errorText(op, "use of closed network connection"));
        timespec left{};
        const timespec* bound = nullptr;
        if (int64_t dl = deadline.load(); dl != 0) {
            auto rest = Deadline(Deadline::duration(dl)) - Clock::now();
            if (rest <= Deadline::duration::zero()) throw NetError(NetError::Kind::Timeout, errorText(op, "i/o timeout"));
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
            bound = &left;
        }
        // close() shuts the socket down, which wakes this poll with POLLHUP.
        pollfd p{fd_, events, 0};
        int n = ::ppoll(&p, 1, bound, waiting.duringWait());
        if (n < 0 && errno != EINTR) throwErrno(op, errno);
        if (n > 0 && !closed_) return;
        // interrupted (a deadline moved), timed out, or closed: look again
    }
}

void TcpConn::kick(bool reading) {
    std::lock_guard lk(waitMu_);
    for (Waiter* w = waiters_; w; w = w->next) {
        if (w->reading != reading) continue;
        if (!w->receiving) {
            pthread_kill(w->thread, kWakeSignal);
            continue;
        }
        // A receive waits without a limit; only a deadline set ends it early.
        const int64_t dl = readDeadline_.load();
        if (dl == 0) continue;
        // The signal may land just before the receive starts, so the socket
        // carries the bound as well: a receive that starts after this has it.
        const timeval tv = timevalOf(Deadline(Deadline::duration(dl)) - Clock::now());
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        receiveBounded_ = true;
        w->kicked = true;
        pthread_kill(w->thread, receiveWakeSignal());
    }
}

void TcpConn::waitReadable() { waitFor(POLLIN, readDeadline_, true, "read"); }
void TcpConn::waitWritable() { waitFor(POLLOUT, writeDeadline_, false, "write"); }

int TcpConn::fd() {
    if (!driven_.exchange(true)) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return fd_;
}

ssize_t TcpConn::receiveBlocking(void* buf, size_t len) {
    Enlisted waiting(*this, true, true);
    // A bound an earlier kick left on the socket is lifted first; a kick after
    // this puts its own there again.
    if (waiting.boundLeft()) {
        const timeval none{};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
    // Listed now, so a deadline set after this look kicks the receive.
    if (readDeadline_.load() != 0 || closed_) {
        errno = EINTR;
        return -1;
    }
    return ::recv(fd_, buf, len, 0);
}

size_t TcpConn::read(void* buf, size_t len) {
    for (;;) {
        if (closed_) throw NetError(NetError::Kind::Closed, errorText("read", "use of closed network connection"));
        const int64_t dl = readDeadline_.load();
        if (dl != 0 && Deadline(Deadline::duration(dl)) <= Clock::now())
            throw NetError(NetError::Kind::Timeout, errorText("read", "i/o timeout"));
        // Without a deadline the receive itself waits; with one, a poll
        // bounds the wait and the receive only takes what is there.
        const bool polls = dl != 0 || driven_.load(std::memory_order_relaxed);
        // A read that came back short emptied the socket: the next one waits
        // first instead of trying a receive that would only fail.
        if (drained_) {
            drained_ = false;
            if (!SpinUntilReadable(fd_, closed_, spinMicros_) && polls) waitReadable();
        }
        const ssize_t n = polls ? ::recv(fd_, buf, len, MSG_DONTWAIT) : receiveBlocking(buf, len);
        if (n >= 0) {
            if (n == 0 && closed_) continue;  // our own shutdown, not the peer's
            drained_ = n > 0 && static_cast<size_t>(n) < len;
            return static_cast<size_t>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A blocking receive's bound ran out: the deadline is looked at above.
            if (polls && !SpinUntilReadable(fd_, closed_, spinMicros_)) waitReadable();
        } else if (errno != EINTR && !(closed_ && !polls)) {
            // (A reset while the receive blocks shows as its failure.)
            throwErrno("read", errno);
        }
    }
}

void TcpConn::write(const void* buf, size_t len) {
    iovec one{const_cast<void*>(buf), len};
    writev(&one, 1);
}

void TcpConn::writev(const iovec* iov, int count) {
    if (held_.empty()) {
        sendAll(iov, count, 0);
        corked_ = false;
        return;
    }
    sendHeld(iov, count, 0);
}

void TcpConn::writevMore(const iovec* iov, int count) {
    HoldBytes(held_, iov, count);
    if (held_.size() >= kHoldLimit) sendHeld(nullptr, 0, MSG_MORE);
}

void TcpConn::push() {
    if (!held_.empty()) return sendHeld(nullptr, 0, 0);
    if (corked_) uncork();
}

void TcpConn::sendHeld(const iovec* iov, int count, int more) {
    constexpr int kInline = 16;
    iovec local[kInline];
    std::vector<iovec> spill;
    iovec* all = local;
    if (count + 1 > kInline) {
        spill.resize(static_cast<size_t>(count) + 1);
        all = spill.data();
    }
    all[0] = {held_.data(), held_.size()};
    std::copy(iov, iov + count, all + 1);
    try {
        sendAll(all, count + 1, more);
    } catch (...) {
        ClearHeld(held_);
        throw;
    }
    ClearHeld(held_);
    corked_ = more != 0;
}

void TcpConn::uncork() {
    // Setting TCP_NODELAY (again) sends what MSG_MORE held back; an empty
    // send would not.
    int one = 1;
    corked_ = false;
    if (!closed_) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

size_t TcpConn::readable() {
    int n = 0;
    if (closed_ || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

int TcpConn::incomingCpu() const {
    int cpu = -1;
    socklen_t len = sizeof cpu;
    if (closed_ || ::getsockopt(fd_, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0) return -1;
    return cpu;
}

void TcpConn::sendAll(const iovec* iov, int count, int more) {
    // The caller's buffers are used as they are until a send comes back
    // short; only then is a copy made that can be advanced.
    constexpr int kInline = 64;
    iovec local[kInline];
    std::vector<iovec> spill;
    iovec* rest = nullptr;
    size_t total = static_cast<size_t>(count);
    size_t at = 0;  // first iovec not fully sent
    auto own = [&] {
        if (rest) return;
        if (count <= kInline) {
            std::copy(iov, iov + count, local);
            rest = local;
        } else {
            spill.assign(iov, iov + count);
            rest = spill.data();
        }
    };
    while (at < total) {
        const iovec* cur = rest ? rest : iov;
        if (cur[at].iov_len == 0) {
            ++at;
            continue;
        }
        if (closed_) throw NetError(NetError::Kind::Closed, errorText("write", "use of closed network connection"));
        if (int64_t dl = writeDeadline_.load(); dl != 0 && Deadline(Deadline::duration(dl)) <= Clock::now())
            throw NetError(NetError::Kind::Timeout, errorText("write", "i/o timeout"));
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(cur + at);
        msg.msg_iovlen = std::min<size_t>(total - at, IOV_MAX);
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | more);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Nothing may wait behind a cork while this thread blocks.
                if (more) uncork();
                waitWritable();
            } else if (errno != EINTR) {
                throwErrno("write", errno);
            }
            continue;
        }
        auto sent = static_cast<size_t>(n);
        while (sent > 0 && at < total) {
            if (sent >= cur[at].iov_len) {
                sent -= cur[at].iov_len;
                ++at;
                continue;
            }
            own();
            rest[at].iov_base = static_cast<char*>(rest[at].iov_base) + sent;
            rest[at].iov_len -= sent;
            sent = 0;
        }
    }
}

void TcpConn::close() {
    if (closed_.exchange(true)) return;
    // The fd itself stays open until destruction so that a thread still in
    // poll() never sees it reused; shutdown tells the peer and wakes every
    // poll on the socket.
    ::shutdown(fd_, SHUT_RDWR);
}

void TcpConn::closeWrite() { ::shutdown(fd_, SHUT_WR); }

void TcpConn::reset() {
    // Closed first, so that a receive the disconnect ends reports the close.
    if (closed_.exchange(true)) return;
    // Disconnecting a TCP socket aborts it: the peer gets a reset.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd_, &unspec, sizeof unspec);
    ::shutdown(fd_, SHUT_RDWR);
}

void TcpConn::setReadDeadline(Deadline d) {
    readDeadline_ = toTicks(d);
    kick(true);
}

void TcpConn::setWriteDeadline(Deadline d) {
    // Writers set their deadline before every write; an unchanged one needs
    // no wake of a waiting writer.
    if (writeDeadline_.exchange(toTicks(d)) == toTicks(d)) return;
    kick(false);
}

}  // namespace tq::net
