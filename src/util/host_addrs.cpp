/*
 * Lists the host's IPv4 and IPv6 addresses through getifaddrs. Both public functions start from
 * listAddrs: ExternalIP filters a fresh listing on each call, while GetCurrentIPAddrs shares a
 * copy between threads under a mutex and renews it once it is a second old.
 */
#include "util/host_addrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tq::util {

namespace {

struct IfAddr {
    unsigned index;
    unsigned flags;
    int family;
    std::string text;
    bool loopbackAddr;
};

// Addresses grouped by interface index, the order interfaces are listed in.
std::vector<IfAddr> listAddrs() {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) throw std::runtime_error(std::string("route ip+net: ") + std::strerror(errno));
    std::vector<IfAddr> out;
    for (ifaddrs* a = head; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, which must not be read.
        if (!a->ifa_addr) continue;
        int fam = a->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        bool loop = false;
        if (fam == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
            loop = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
            inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
            loop = IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr);
        }
        out.push_back({if_nametoindex(a->ifa_name), a->ifa_flags, fam, buf, loop});
    }
    freeifaddrs(head);
    // A stable sort keeps the addresses of one interface in the order the system gave them.
    std::stable_sort(out.begin(), out.end(), [](const IfAddr& x, const IfAddr& y) { return x.index < y.index; });
    return out;
}

}  // namespace

std::string ExternalIP() {
    for (const auto& a : listAddrs()) {
        if (!(a.flags & IFF_UP) || (a.flags & IFF_LOOPBACK)) continue;
        if (a.family != AF_INET || a.loopbackAddr) continue;
        return a.text;
    }
    throw std::runtime_error("IP address info restricted.");
}

std::vector<std::string> GetCurrentIPAddrs() {
    constexpr auto kKeep = std::chrono::seconds(1);
    static std::mutex mu;
    static std::vector<std::string> kept;
    static std::chrono::steady_clock::time_point until;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu);
    // The lock is held during a refresh too, so threads that find the list stale wait for one
    // listing instead of each making their own.
    if (now < until) return kept;
    std::vector<std::string> out;
    try {
        for (const auto& a : listAddrs()) out.push_back(a.text);
    } catch (const std::exception&) {
    }
    // After a failed listing the empty result is kept as well, so the next attempt comes only
    // after kKeep has passed.
    kept = out;
    until = now + kKeep;
    return out;
}

}  // namespace tq::util
