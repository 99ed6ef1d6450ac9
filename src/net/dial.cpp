#include "net/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/errno_text.h"
#include "net/addr.h"

namespace tq::net {

namespace {

// One non-blocking connect; returns the fd or -1 with `err` set.
int connectOne(const addrinfo* ai, Deadline deadline, int& err) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        err = errno;
        ::close(fd);
        return -1;
    }
    for (;;) {
        int ms = -1;
        if (deadline != Deadline{}) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                err = ETIMEDOUT;
                ::close(fd);
                return -1;
            }
            ms = static_cast<int>(left);
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;  // the deadline check above ends it
        int soErr = 0;
        socklen_t len = sizeof soErr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr == 0) return fd;
        err = soErr;
        ::close(fd);
        return -1;
    }
}

// An address literal with a numeric port, without asking the system which
// address families it has configured (a netlink dump per call): null for
// anything else.
addrinfo* lookup(const std::string& host, const std::string& port) {
    if (host.empty()) return nullptr;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return nullptr;
    return res;
}

}  // namespace

std::shared_ptr<TcpConn> dial(const std::string& host, const std::string& port, Duration timeout) {
    const std::string where = joinHostPort(host, port);
    uint16_t number = 0;
    try {
        number = parsePort(port);
    } catch (const std::invalid_argument& e) {
        throw NetError(NetError::Kind::Io, "dial tcp " + where + ": " + e.what());
    }
    Deadline deadline = timeout.count() > 0 ? Clock::now() + timeout : Deadline{};
    const std::string service = std::to_string(number);
    addrinfo* res = lookup(host, service);
    if (!res) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0)
            throw NetError(NetError::Kind::Io, "dial tcp " + where + ": lookup " + host + ": " + gai_strerror(rc));
    }
    int err = ECONNREFUSED;
    int fd = -1;
    std::string tried = where;
    for (auto* ai = res; ai && fd < 0; ai = ai->ai_next) {
        tried = sockaddrText(ai->ai_addr, ai->ai_addrlen);
        fd = connectOne(ai, deadline, err);
        if (err == ETIMEDOUT) break;
    }
    freeaddrinfo(res);
    if (fd >= 0) return std::make_shared<TcpConn>(fd);
    if (err == ETIMEDOUT) throw NetError(NetError::Kind::Timeout, "dial tcp " + tried + ": i/o timeout");
    throw NetError(NetError::Kind::Io, "dial tcp " + tried + ": connect: " + errnoText(err));
}

std::shared_ptr<TlsConn> dialTls(const std::string& host, const std::string& port, Duration timeout,
                                 std::shared_ptr<TlsContext> ctx, const std::string& serverName) {
    Deadline deadline = timeout.count() > 0 ? Clock::now() + timeout : Deadline{};
    auto tcp = dial(host, port, timeout);
    auto tls = std::make_shared<TlsConn>(tcp, ctx ? ctx : TlsContext::client(), serverName.empty() ? host : serverName);
    tcp->setReadDeadline(deadline);
    tcp->setWriteDeadline(deadline);
    try {
        tls->handshake();
    } catch (...) {
        tls->close();
        throw;
    }
    tcp->setReadDeadline(Deadline{});
    tcp->setWriteDeadline(Deadline{});
    return tls;
}

}  // namespace tq::net
