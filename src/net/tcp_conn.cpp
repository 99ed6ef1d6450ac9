#include "net/tcp_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "net/errno_text.h"
#include "net/addr.h"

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

void wake(int efd) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
}

}  // namespace

TcpConn::TcpConn(int fd) : fd_(fd) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on unix sockets
    readWake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    writeWake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    local_ = endpointText(fd_, false);
    remote_ = endpointText(fd_, true);
}

TcpConn::~TcpConn() {
    ::close(fd_);
    ::close(readWake_);
    ::close(writeWake_);
}

std::string TcpConn::errorText(const char* op, const std::string& what) const {
    return std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + what;
}

void TcpConn::throwErrno(const char* op, int err) const {
    throw NetError(NetError::Kind::Io, errorText(op, errnoText(err)));
}

void TcpConn::waitFor(short events, const std::atomic<int64_t>& deadline, int wakeFd, const char* op) {
    for (;;) {
        if (closed_) throw NetError(NetError::Kind::Closed, errorText(op, "use of closed network connection"));
        int timeoutMs = -1;
        if (int64_t dl = deadline.load(); dl != 0) {
            auto left = Deadline(Deadline::duration(dl)) - Clock::now();
            if (left <= Deadline::duration::zero()) throw NetError(NetError::Kind::Timeout, errorText(op, "i/o timeout"));
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeoutMs = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
        }
        pollfd fds[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno != EINTR) throwErrno(op, errno);
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
            continue;  // a deadline changed or close(): look again
        }
        if (n > 0 && fds[0].revents) {
            if (closed_) continue;
            return;
        }
    }
}

void TcpConn::waitReadable() { waitFor(POLLIN, readDeadline_, readWake_, "read"); }
void TcpConn::waitWritable() { waitFor(POLLOUT, writeDeadline_, writeWake_, "write"); }

size_t TcpConn::read(void* buf, size_t len) {
    for (;;) {
        if (closed_) throw NetError(NetError::Kind::Closed, errorText("read", "use of closed network connection"));
        if (int64_t dl = readDeadline_.load(); dl != 0 && Deadline(Deadline::duration(dl)) <= Clock::now())
            throw NetError(NetError::Kind::Timeout, errorText("read", "i/o timeout"));
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n >= 0) {
            if (n == 0 && closed_) continue;  // our own shutdown, not the peer's
            return static_cast<size_t>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitReadable();
        } else if (errno != EINTR) {
            throwErrno("read", errno);
        }
    }
}

void TcpConn::write(const void* buf, size_t len) {
    iovec one{const_cast<void*>(buf), len};
    writev(&one, 1);
}

void TcpConn::writev(const iovec* iov, int count) {
    std::vector<iovec> rest(iov, iov + count);
    size_t at = 0;  // first iovec not fully sent
    while (at < rest.size()) {
        if (rest[at].iov_len == 0) {
            ++at;
            continue;
        }
        if (closed_) throw NetError(NetError::Kind::Closed, errorText("write", "use of closed network connection"));
        if (int64_t dl = writeDeadline_.load(); dl != 0 && Deadline(Deadline::duration(dl)) <= Clock::now())
            throw NetError(NetError::Kind::Timeout, errorText("write", "i/o timeout"));
        msghdr msg{};
        msg.msg_iov = rest.data() + at;
        msg.msg_iovlen = std::min<size_t>(rest.size() - at, IOV_MAX);
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitWritable();
            } else if (errno != EINTR) {
                throwErrno("write", errno);
            }
            continue;
        }
        auto sent = static_cast<size_t>(n);
        while (sent > 0) {
            size_t take = std::min(sent, rest[at].iov_len);
            rest[at].iov_base = static_cast<char*>(rest[at].iov_base) + take;
            rest[at].iov_len -= take;
            sent -= take;
            if (rest[at].iov_len == 0) ++at;
        }
    }
}

void TcpConn::close() {
    if (closed_.exchange(true)) return;
    // The fd itself stays open until destruction so that a thread still in
    // poll() never sees it reused; shutdown tells the peer and wakes us.
    ::shutdown(fd_, SHUT_RDWR);
    wake(readWake_);
    wake(writeWake_);
}

void TcpConn::closeWrite() { ::shutdown(fd_, SHUT_WR); }

void TcpConn::reset() {
    if (closed_.load()) return;
    // Disconnecting a TCP socket aborts it: the peer gets a reset.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd_, &unspec, sizeof unspec);
    close();
}

void TcpConn::setReadDeadline(Deadline d) {
    readDeadline_ = toTicks(d);
    wake(readWake_);
}

void TcpConn::setWriteDeadline(Deadline d) {
    writeDeadline_ = toTicks(d);
    wake(writeWake_);
}

}  // namespace tq::net
