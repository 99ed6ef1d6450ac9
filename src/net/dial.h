// Outgoing connections. Any thread; each call is independent.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "net/tcp_conn.h"
#include "net/tls.h"

namespace tq::net {

using Duration = std::chrono::milliseconds;

// Resolves `host` and connects to its addresses in turn until one answers,
// all within `timeout` (zero: no limit). A stop requested on `stop` ends the
// look-up or the connect in progress at once. Throws NetError (Timeout;
// Closed with "dial tcp H:P: operation was canceled" when stopped; or Io with
// a text like "dial tcp 127.0.0.1:9: connect: connection refused"); a port
// text that is not a port number (see parsePort) is refused before any lookup.
std::shared_ptr<TcpConn> dial(const std::string& host, const std::string& port, Duration timeout = Duration{0},
                              std::stop_token stop = {});

// dial, then a client TLS handshake within the same time-out and `stop`.
// `ctx` defaults to TlsContext::client(); `serverName` defaults to `host`.
std::shared_ptr<TlsConn> dialTls(const std::string& host, const std::string& port, Duration timeout = Duration{0},
                                 std::shared_ptr<TlsContext> ctx = nullptr, const std::string& serverName = "",
                                 std::stop_token stop = {});

}  // namespace tq::net
