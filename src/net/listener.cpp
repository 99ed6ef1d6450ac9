/*
 * Opens a listening socket and turns what arrives on it into connections. listen() tries its
 * candidate addresses through bindTo() until one works and gives the descriptor to a new Listener.
 * accept() waits on that non-blocking socket together with an eventfd. close() sets closed_ before
 * it writes the eventfd, so an accept() it wakes finds the flag set. Both descriptors stay open
 * until the destructor.
 */
#include "net/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/errno_text.h"
#include "net/addr.h"
#include "net/tcp_conn.h"

namespace tq::net {

namespace {

[[noreturn]] void listenFail(const std::string& where, const char* step, int err) {
    throw NetError(NetError::Kind::Io, "listen tcp " + where + ": " + step + ": " + errnoText(err));
}

// Returns a listening descriptor, or -1 with `err` and `step` telling which call failed; both are
// left alone on success.
int bindTo(const sockaddr* sa, socklen_t len, bool dualStack, int& err, const char*& step) {
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        step = "socket";
        return -1;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dualStack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, sa, len) != 0) {
        step = "bind";
    } else if (::listen(fd, SOMAXCONN) != 0) {
        step = "listen";
    } else {
        return fd;
    }
    // Saved before close(), which may overwrite errno.
    err = errno;
    ::close(fd);
    return -1;
}

}  // namespace

std::shared_ptr<Listener> Listener::listen(const std::string& host, const std::string& port,
                                           std::shared_ptr<TlsContext> tls) {
    const std::string where = joinHostPort(host, port);
    uint16_t number = 0;
    try {
        number = parsePort(port);
    } catch (const std::invalid_argument& e) {
        // Rethrown as NetError so that a bad port reaches the caller as the same type as a failed
        // bind.
        throw NetError(NetError::Kind::Io, "listen tcp " + where + ": " + e.what());
    }
    int err = 0;
    const char* step = "bind";
    int fd = -1;
    if (host.empty()) {
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        sockaddr_in any4{};
        any4.sin_family = AF_INET;
        any4.sin_addr.s_addr = htonl(INADDR_ANY);
        any4.sin_port = any6.sin6_port = htons(number);
        fd = bindTo(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, err, step);
        // IPv4 alone is the fallback for a host without usable IPv6. A port in use is not retried,
        // so the caller gets that error instead of a listener on half the addresses.
        if (fd < 0 && err != EADDRINUSE) fd = bindTo(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, err, step);
    } else {
        addrinfo hints{}, *res = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        if (int rc = getaddrinfo(host.c_str(), std::to_string(number).c_str(), &hints, &res); rc != 0)
            throw NetError(NetError::Kind::Io, "listen tcp " + where + ": " + gai_strerror(rc));
        // The first address that binds wins and the rest are not tried; if none does, the error
        // reported is the last one's.
        for (auto* ai = res; ai && fd < 0; ai = ai->ai_next) fd = bindTo(ai->ai_addr, ai->ai_addrlen, false, err, step);
        freeaddrinfo(res);
    }
    if (fd < 0) listenFail(where, step, err);
    return std::shared_ptr<Listener>(new Listener(fd, std::move(tls)));
}

Listener::Listener(int fd, std::shared_ptr<TlsContext> tls)
    : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), tls_(std::move(tls)) {}

// Descriptors are closed here and not in close(), since an accept() still polling them could
// otherwise meet a reused number.
Listener::~Listener() {
    ::close(fd_);
    ::close(wake_);
}

ConnPtr Listener::accept() {
    // Doubles on each shortage in a row: 5, 10, 20 and so on to 640, then 1000 at most.
    int backoff = 0;  // ms
    for (;;) {
        if (closed_) throw NetError(NetError::Kind::Closed, "accept tcp " + addr() + ": use of closed network connection");
        int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd >= 0) {
            backoff = 0;
            auto tcp = std::make_shared<TcpConn>(cfd);
            if (!tls_) return tcp;
            return std::make_shared<TlsConn>(std::move(tcp), tls_);
        }
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // No time-out is needed: nothing reads the eventfd, so once close() has written it,
            // this poll and later ones return at once.
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(fds, 2, -1);
        } else if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // Out of descriptors or memory for now: back off and try again,
            // as the connections in hand will free some.
            backoff = std::min(backoff == 0 ? 5 : backoff * 2, 1000);
            pollfd p{wake_, POLLIN, 0};
            ::poll(&p, 1, backoff);
        } else if (err != EINTR && err != ECONNABORTED && err != EPROTO) {
            // The shutdown in close() can make accept4 fail; going round again reports that as
            // Closed, not Io.
            if (closed_) continue;
            throw NetError(NetError::Kind::Io, "accept tcp " + addr() + ": " + errnoText(err));
        }
    }
}

void Listener::close() {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

std::string Listener::addr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Asks the kernel, so a listener opened on port "0" reports the port it was given.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return sockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string Listener::port() const { return splitHostPort(addr()).second; }

}  // namespace tq::net
