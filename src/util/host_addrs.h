// The host's own network addresses. Any thread.
#pragma once

#include <string>
#include <vector>

namespace tq::util {

// First IPv4 address of an interface that is up and not loopback, in the
// system's interface order. Throws std::runtime_error; when nothing
// qualifies: "IP address info restricted.".
std::string ExternalIP();

// Every address of every interface (down and loopback included), in the
// system's order, as IPv4 or IPv6 text; listing failures give what was found.
// Every dial asks, so the list is kept for a second rather than read from
// the kernel each time.
std::vector<std::string> GetCurrentIPAddrs();

}  // namespace tq::util
