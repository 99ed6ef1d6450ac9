// An in-process connected pair of Conns (a socketpair), for tests and for
// wiring two layers together without a listener. Thread use as TcpConn.
#pragma once

#include <memory>
#include <utility>

#include "net/tcp_conn.h"

namespace tq::net {

// Bytes written to one end are read from the other; closing one end gives
// the other end of stream. Addresses read "pipe".
std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> pipeConns();

}  // namespace tq::net
