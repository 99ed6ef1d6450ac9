/*
 * Resolves a host and tries its addresses one after another with non-blocking connects until one
 * succeeds. One absolute deadline covers the look-up and all connects, so time spent on one
 * address is gone for the next. A stop request reaches a waiting poll through an eventfd and a TLS
 * handshake through closing the TCP connection. The TLS variant builds on the plain dial and lifts
 * the socket deadlines once the handshake is done.
 */
#include "net/dial.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "net/addr.h"
#include "net/errno_text.h"
#include "net/lookup.h"

namespace tq::net {

namespace {

// An eventfd that becomes readable when a stop is requested, so that a poll
// on a connecting socket wakes for it; none when nothing can stop the dial.
class StopFd {
public:
    explicit StopFd(const std::stop_token& stop) {
        if (!stop.stop_possible()) return;
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0) throw NetError(NetError::Kind::Io, "dial: eventfd: " + errnoText(errno));
        // If the stop was already requested, constructing the callback runs it right here and the
        // fd starts out readable.
        wake_.emplace(stop, Wake{fd_});
    }
    ~StopFd() {
        // Destroying the callback waits for one running on another thread, so its write cannot hit
        // a closed or reused descriptor.
        wake_.reset();  // before the fd goes
        if (fd_ >= 0) ::close(fd_);
    }
    StopFd(const StopFd&) = delete;
    StopFd& operator=(const StopFd&) = delete;
    int fd() const { return fd_; }

private:
    struct Wake {
        int fd;
        void operator()() const noexcept {
            const uint64_t one = 1;
            // Nothing reads the counter back, so after a stop the fd stays readable for every
            // later poll too.
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }
    };
    int fd_ = -1;
    std::optional<std::stop_callback<Wake>> wake_;
};

// Set as a connect's error when the dial was stopped.
constexpr int kStopped = ECANCELED;

// One non-blocking connect; returns the fd or -1 with `err` set.
int connectOne(const addrinfo* ai, Deadline deadline, const StopFd& stop, int& err) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        // Saved before close, which may overwrite errno.
        err = errno;
        ::close(fd);
        return -1;
    }
    for (;;) {
        int ms = -1;
        if (deadline != Deadline{}) {
            // Rounded up, because 0.3 ms cut down to 0 would look like an expired deadline; it
            // waits 1 ms instead.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                err = ETIMEDOUT;
                ::close(fd);
                return -1;
            }
            ms = static_cast<int>(left);
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
        // Without a stop fd only the first entry is polled, and p[1].revents keeps its initial 0
        // for the test below.
        int n = ::poll(p, stop.fd() >= 0 ? 2 : 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;  // the deadline check above ends it
        if (p[1].revents) {
            err = kStopped;
            ::close(fd);
            return -1;
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // Poll only tells that the connect has finished; SO_ERROR tells how, with 0 for success.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr == 0) return fd;
        err = soErr;
        ::close(fd);
        return -1;
    }
}

NetError stopped(const std::string& where) {
    return NetError(NetError::Kind::Closed, "dial tcp " + where + ": operation was canceled");
}

// The addresses of `host`. An address literal with a numeric port is read
// without asking the system which address families it has configured (a
// netlink dump per call) and without a look-up task.
AddrList resolve(const std::string& host, const std::string& service, const std::string& where, Deadline deadline,
                 const std::stop_token& stop) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    if (!host.empty()) {
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) return AddrList(res);
    }
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    LookupAnswer a = Lookup(host.empty() ? nullptr : host.c_str(), service, hints, deadline, stop);
    if (a.end == LookupAnswer::End::Stopped) throw stopped(where);
    if (a.end == LookupAnswer::End::TimedOut)
        throw NetError(NetError::Kind::Timeout, "dial tcp " + where + ": lookup " + host + ": i/o timeout");
    if (a.rc != 0) throw NetError(NetError::Kind::Io, "dial tcp " + where + ": lookup " + host + ": " + gai_strerror(a.rc));
    return std::move(a.list);
}

}  // namespace

std::shared_ptr<TcpConn> dial(const std::string& host, const std::string& port, Duration timeout,
                              std::stop_token stop) {
    const std::string where = joinHostPort(host, port);
    uint16_t number = 0;
    try {
        number = parsePort(port);
    } catch (const std::invalid_argument& e) {
        throw NetError(NetError::Kind::Io, "dial tcp " + where + ": " + e.what());
    }
    Deadline deadline = timeout.count() > 0 ? Clock::now() + timeout : Deadline{};
    AddrList res = resolve(host, std::to_string(number), where, deadline, stop);
    const StopFd stopFd(stop);
    // Stands if the address list is empty; the message then names the host as given rather than an
    // address tried.
    int err = ECONNREFUSED;
    int fd = -1;
    std::string tried = where;
    for (auto* ai = res.get(); ai && fd < 0; ai = ai->ai_next) {
        if (stop.stop_requested()) {
            err = kStopped;
            break;
        }
        tried = sockaddrText(ai->ai_addr, ai->ai_addrlen);
        fd = connectOne(ai, deadline, stopFd, err);
        // A refused connection moves on to the next address; a time-out or a stop ends the whole
        // dial.
        if (err == ETIMEDOUT || err == kStopped) break;
    }
    // Tested before `err`, which may still hold the refusal of an earlier address.
    if (fd >= 0) return std::make_shared<TcpConn>(fd);
    if (err == kStopped) throw stopped(tried);
    if (err == ETIMEDOUT) throw NetError(NetError::Kind::Timeout, "dial tcp " + tried + ": i/o timeout");
    throw NetError(NetError::Kind::Io, "dial tcp " + tried + ": connect: " + errnoText(err));
}

std::shared_ptr<TlsConn> dialTls(const std::string& host, const std::string& port, Duration timeout,
                                 std::shared_ptr<TlsContext> ctx, const std::string& serverName,
                                 std::stop_token stop) {
    // Taken before the dial, so the handshake gets what connecting left over: of 5 s with 2 s
    // spent, 3 s remain.
    Deadline deadline = timeout.count() > 0 ? Clock::now() + timeout : Deadline{};
    auto tcp = dial(host, port, timeout, stop);
    auto tls = std::make_shared<TlsConn>(tcp, ctx ? ctx : TlsContext::client(), serverName.empty() ? host : serverName);
    tcp->setReadDeadline(deadline);
    tcp->setWriteDeadline(deadline);
    // The stop callback lives only inside this block. Its destructor waits for a close in
    // progress, and a stop after the handshake no longer touches the connection.
    try {
        // A stop cuts the handshake as a close would.
        std::stop_callback cut(stop, [&tcp] { tcp->close(); });
        tls->handshake();
    } catch (...) {
        tls->close();
        // The handshake fails with whatever error the closed socket caused, so the token decides
        // whether the caller sees a cancellation.
        if (stop.stop_requested()) throw stopped(joinHostPort(host, port));
        throw;
    }
    // Deadlines are absolute points in time; left in place, they would fail later reads and writes
    // on a healthy connection.
    tcp->setReadDeadline(Deadline{});
    tcp->setWriteDeadline(Deadline{});
    return tls;
}

}  // namespace tq::net
