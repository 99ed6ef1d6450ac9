/*
 * Splits, joins and prints host:port addresses and parses port numbers. Inside the program an IPv6
 * host carries no brackets: splitting takes them off and joining puts them back. Malformed input
 * to splitting or port parsing throws std::invalid_argument. No names are resolved and no state is
 * kept.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>

namespace tq::net {

std::pair<std::string, std::string> splitHostPort(const std::string& hostport) {
    auto fail = [&](const char* why) { throw std::invalid_argument(std::string(why) + " " + hostport); };
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos) fail("missing port in address");
    std::string host;
    if (!hostport.empty() && hostport[0] == '[') {
        auto close = hostport.find(']');
        if (close == std::string::npos) fail("missing ']' in address");
        // For "[::1]" the last colon lies inside the brackets and nothing follows them, so the
        // port is missing; "[::1]:80" passes and gives "::1" and "80".
        if (close + 1 != colon) fail(close + 1 == hostport.size() ? "missing port in address" : "too many colons in address");
        host = hostport.substr(1, close - 1);
    } else {
        host = hostport.substr(0, colon);
        if (host.find(':') != std::string::npos) fail("too many colons in address");
    }
    // The port is returned unchecked and may be empty; parsePort does the checking.
    return {host, hostport.substr(colon + 1)};
}

std::string joinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

std::string sockaddrText(const sockaddr* sa, socklen_t len) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return joinHostPort(buf, std::to_string(ntohs(in->sin_port)));
    }
    if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        // An IPv4 peer on an IPv6 socket is shown in its plain IPv4 form, taken from the last four
        // bytes.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        }
        return joinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
    }
    return "pipe";
}

bool isIpLiteral(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

uint16_t parsePort(const std::string& text) {
    uint32_t n = 0;
    bool ok = !text.empty();
    // The limit is tested after each digit, so n is at most 65535 before the next multiplication
    // and cannot overflow. "0" and "0080" pass; signs and blanks do not.
    for (size_t i = 0; ok && i < text.size(); ++i)
        ok = text[i] >= '0' && text[i] <= '9' && (n = n * 10 + static_cast<uint32_t>(text[i] - '0')) <= 65535;
    if (!ok) throw std::invalid_argument("invalid port \"" + text + "\"");
    return static_cast<uint16_t>(n);
}

}  // namespace tq::net
