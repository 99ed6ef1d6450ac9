/*
 * Wraps the two ends of a connected Unix stream socketpair in one TcpConn each, and throws
 * NetError(Io) when the pair can't be made.
 */
#include "net/pipe_conn.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/errno_text.h"

namespace tq::net {

std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> pipeConns() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw NetError(NetError::Kind::Io, std::string("socketpair: ") + errnoText(errno));
    return {std::make_shared<TcpConn>(sv[0]), std::make_shared<TcpConn>(sv[1])};
}

}  // namespace tq::net
