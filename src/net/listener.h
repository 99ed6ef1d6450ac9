// Listener: a listening TCP socket, optionally wrapping each accepted
// connection in server-side TLS. accept() runs on one thread while close()
// may come from any other and wakes it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "net/conn.h"
#include "net/tls.h"

namespace tq::net {

class Listener {
public:
    // Binds and listens. An empty host means every local address (IPv6 and
    // IPv4 on one socket where the host allows it). Port "0" picks a free
    // port; any text that is not a port number (see parsePort) is refused
    // before a socket is made. Throws NetError(Io) with the Go-style text,
    // e.g. "listen tcp :8080: bind: address already in use".
    static std::shared_ptr<Listener> listen(const std::string& host, const std::string& port,
                                            std::shared_ptr<TlsContext> tls = nullptr);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Blocks for the next connection: a TcpConn, or a TlsConn whose handshake
    // runs on its first read or write. Throws NetError(Closed) after close().
    ConnPtr accept();
    void close();
    std::string addr() const;  // "ip:port" actually bound
    std::string port() const;

private:
    Listener(int fd, std::shared_ptr<TlsContext> tls);
    int fd_;
    int wake_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<TlsContext> tls_;
};

}  // namespace tq::net
