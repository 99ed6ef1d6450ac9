/*
 * Decides whether a caller's address passes an allow list of networks and a block list of single
 * addresses. Text is parsed into bytes first, with IPv4 in its IPv6-mapped form, so that both
 * spellings of an address compare equal. CheckedCaller picks the address text for a request, and
 * Validate or ValidateObj then judges such text, stopping at the first refusal. Loopback addresses
 * are exempt from both lists. Nothing here keeps state between calls.
 */
#include "util/ip_filter.h"

#include <arpa/inet.h>

#include <array>
#include <optional>

#include "util/log.h"
#include "util/trim.h"

namespace tq::util {
namespace {

// An address as 4 or 16 bytes; text parsing always yields 16 (IPv4 mapped).
using Bytes = std::basic_string<unsigned char>;

const Bytes kV4InV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Returns 16 bytes for either family, so the spelling is lost; dotted reports it for parseCIDR,
// which needs it to know the widest allowed prefix.
std::optional<Bytes> parseIP(const std::string& text, bool* dotted = nullptr) {
    std::array<unsigned char, 16> buf{};
    if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) {
        if (dotted) *dotted = true;
        return kV4InV6 + Bytes(buf.data(), 4);
    }
    // Text with a zone, such as "fe80::1%eth0", counts as no address.
    if (text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) {
        if (dotted) *dotted = false;
        return Bytes(buf.data(), 16);
    }
    return std::nullopt;
}

std::optional<Bytes> to4(const Bytes& ip) {
    if (ip.size() == 4) return ip;
    if (ip.size() == 16 && ip.substr(0, 12) == kV4InV6) return ip.substr(12);
    return std::nullopt;
}

bool isLoopback(const Bytes& ip) {
    // Going through to4 also catches mapped forms such as ::ffff:127.0.0.1.
    if (auto v4 = to4(ip)) return (*v4)[0] == 127;
    Bytes one(16, 0);
    one[15] = 1;
    return ip == one;
}

bool equalIP(const Bytes& a, const Bytes& b) {
    if (a.size() == b.size()) return a == b;
    auto a4 = to4(a), b4 = to4(b);
    return a4 && b4 && *a4 == *b4;
}

// parseCIDR gives ip and mask equal length, 4 or 16 bytes, and contains relies on that when it
// indexes both.
struct Network {
    Bytes ip, mask;
};

// Network number and mask of the same length, as a parsed network is matched.
std::optional<Network> parseCIDR(const std::string& text) {
    size_t slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    bool dotted = false;
    auto ip = parseIP(text.substr(0, slash), &dotted);
    std::string bitsText = text.substr(slash + 1);
    if (!ip || bitsText.empty() || bitsText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    size_t len = dotted ? 4 : 16;
    // Leading zeros are dropped, so "/024" means 24 and "/000" means 0. More than three remaining
    // digits are refused before std::stoi, which would throw on a number too large for int.
    const size_t digits = bitsText.find_first_not_of('0');
    if (digits != std::string::npos && bitsText.size() - digits > 3) return std::nullopt;
    int bits = digits == std::string::npos ? 0 : std::stoi(bitsText.substr(digits));
    if (bits > int(len * 8)) return std::nullopt;
    Bytes mask(len, 0);
    for (int i = 0; i < bits; ++i) mask[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
    Bytes num = *ip;
    if (len == 4) num = num.substr(12);
    for (size_t i = 0; i < num.size(); ++i) num[i] &= mask[i];
    // The family follows the masked network: an IPv4-mapped network whose
    // prefix stops short of the mapping (below /96) is an IPv6 network.
    if (auto v4 = to4(num); v4 && mask.size() == 16) {
        num = *v4;
        mask = mask.substr(12);
    }
    return Network{num, mask};
}

bool contains(const Network& n, Bytes ip) {
    if (auto v4 = to4(ip)) ip = *v4;
    // Families never match each other, so ::/0 does not cover an IPv4 address.
    if (ip.size() != n.ip.size()) return false;
    for (size_t i = 0; i < ip.size(); ++i)
        if ((ip[i] & n.mask[i]) != (n.ip[i] & n.mask[i])) return false;
    return true;
}

bool inCidrList(const std::vector<std::string>& networks, const Bytes& ip) {
    for (const auto& entry : networks) {
        std::string text = TrimBlanks(entry);
        auto n = parseCIDR(text);
        if (!n) {
            // A malformed entry is logged and passed over; the remaining networks still count.
            ErrLog("invalid CIDR address: " + text);
            continue;
        }
        if (contains(*n, ip)) return true;
    }
    return false;
}

bool inIpList(const std::vector<std::string>& addresses, const Bytes& ip) {
    for (const auto& entry : addresses)
        if (auto e = parseIP(TrimSpace(entry)); e && equalIP(*e, ip)) return true;
    return false;
}

// Host part of host:port with the rules of peers' address splitting.
std::optional<std::string> splitHost(const std::string& hp) {
    size_t i = hp.rfind(':');
    if (i == std::string::npos) return std::nullopt;
    std::string host;
    size_t j = 0, k = 0;
    if (!hp.empty() && hp[0] == '[') {
        size_t end = hp.find(']');
        // The last colon must directly follow the bracket: "[::1]:443" gives "::1", while "[::1]"
        // without a port gives nothing.
        if (end == std::string::npos || end + 1 != i) return std::nullopt;
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, i);
        // A further colon means a bare IPv6 address, not host:port; callers then fall back to the
        // whole text.
        if (host.find(':') != std::string::npos) return std::nullopt;
    }
    // j and k step past the brackets already accepted, so any other bracket makes the text
    // invalid.
    if (hp.find('[', j) != std::string::npos || hp.find(']', k) != std::string::npos) return std::nullopt;
    return host;
}

// Whether the peer at host:port (or a bare address) is a proxy we believe.
bool trustedPeer(const std::string& remoteAddr, const std::vector<std::string>& trustedProxies) {
    const auto host = splitHost(remoteAddr);
    const auto ip = parseIP(host ? *host : remoteAddr);
    if (!ip) return false;
    if (isLoopback(*ip)) return true;
    for (const auto& entry : trustedProxies) {
        const std::vector<std::string> one{entry};
        // A slash marks the entry as a network; otherwise it is compared as a single address.
        if (entry.find('/') != std::string::npos ? inCidrList(one, *ip) : inIpList(one, *ip)) return true;
    }
    return false;
}

const char* const kLoopback = "Loopback address. Request exempt from the whitelist/blocklist.";

}  // namespace

std::string CheckedCaller(const std::vector<std::string>& forwardedLines, const std::string& remoteAddr,
                          const std::vector<std::string>& trustedProxies) {
    std::string combined;
    for (const auto& line : forwardedLines)
        if (!TrimSpace(line).empty()) combined += (combined.empty() ? "" : ",") + line;
    if (combined.empty() || !trustedPeer(remoteAddr, trustedProxies)) return remoteAddr;
    return TrimSpace(combined.substr(combined.rfind(',') + 1));
}

bool IpFilter::IsInCidrList(const std::vector<std::string>& networks, const std::string& address) {
    auto ip = parseIP(TrimSpace(address));
    return ip && inCidrList(networks, *ip);
}

bool IpFilter::IsInIpList(const std::vector<std::string>& addresses, const std::string& address) {
    auto ip = parseIP(TrimSpace(address));
    return ip && inIpList(addresses, *ip);
}

bool IpFilter::prohibited(const std::string& address) const {
    auto ip = parseIP(address);
    // An address must be in WhiteList and absent from BlockList, so a block entry wins over an
    // allowed network. An empty WhiteList prohibits every address that gets here.
    return !ip || !inCidrList(WhiteList, *ip) || inIpList(BlockList, *ip);
}

bool IpFilter::Validate(const std::string& addresses) const {
    std::vector<std::string> elements;
    std::string_view rest = addresses;
    for (size_t at; (at = rest.find(", ")) != std::string_view::npos; rest.remove_prefix(at + 2))
        elements.emplace_back(rest.substr(0, at));
    elements.emplace_back(rest);
    for (const auto& element : elements) {
        auto host = splitHost(element);
        if (!host) ErrLog("the request port might not be specified. continuing validation..");
        // The port is optional: without one the whole element is taken as the address.
        std::string text = TrimSpace(host ? *host : element);
        auto ip = parseIP(text);
        if (!ip) {
            ErrLog("ip mulformatted: " + text);
            return false;
        }
        if (isLoopback(*ip)) {
            InfoLog(kLoopback);
            // Exempts this element alone; the others are still checked.
            continue;
        }
        if (prohibited(text)) {
            InfoLog("ip is prohibited.");
            return false;
        }
    }
    InfoLog("ip passed filtering with x-forward-for.");
    return true;
}

// Unlike Validate, this takes bare addresses only, so one with a port is refused as malformed. An
// empty list passes.
bool IpFilter::ValidateObj(const std::vector<std::string>& addresses) const {
    for (const auto& address : addresses) {
        auto ip = parseIP(TrimSpace(address));
        if (ip && isLoopback(*ip)) continue;
        if (!ip) {
            ErrLog("ip mulformed: " + (address.empty() ? std::string("<nil>") : address));
            return false;
        }
        if (prohibited(TrimSpace(address))) {
            InfoLog("ip is prohibited.");
            return false;
        }
    }
    InfoLog("ip passed filtering with tq-options header.");
    return true;
}

}  // namespace tq::util
