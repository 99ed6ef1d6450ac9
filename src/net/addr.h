// Address texts in the "host:port" form, IPv6 hosts in brackets. Pure
// functions; any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>

namespace tq::net {

// Splits "host:port", "[v6]:port" or ":port"; throws std::invalid_argument
// ("missing port in address", "too many colons in address") like Go's net.
std::pair<std::string, std::string> splitHostPort(const std::string& hostport);
// Joins host and port, bracketing hosts that contain a colon.
std::string joinHostPort(const std::string& host, const std::string& port);
// "ip:port" of a socket address; IPv4-mapped IPv6 addresses print as IPv4.
std::string sockaddrText(const sockaddr* sa, socklen_t len);
bool isIpLiteral(const std::string& host);
// The number a port text names: decimal digits only, at most 65535. Any other
// text (empty, a sign, spaces, trailing characters, a service name, a number
// too large) throws std::invalid_argument naming it: `invalid port "70000"`.
uint16_t parsePort(const std::string& text);

}  // namespace tq::net
