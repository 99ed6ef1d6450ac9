// Allow list of networks and block list of single addresses for the
// gateway's upgrade requests. Made per request; any thread.
#pragma once

#include <string>
#include <vector>

namespace tq::util {

class IpFilter {
public:
    std::vector<std::string> WhiteList;  // CIDR networks
    std::vector<std::string> BlockList;  // single addresses

    // "x-forwarded-for" value (elements joined by ", ") or host:port.
    bool Validate(const std::string& addresses) const;
    // Addresses the agent reports in its options header.
    bool ValidateObj(const std::vector<std::string>& addresses) const;

    static bool IsInCidrList(const std::vector<std::string>& networks, const std::string& address);
    static bool IsInIpList(const std::vector<std::string>& addresses, const std::string& address);

private:
    bool prohibited(const std::string& address) const;
};

// The address the lists judge for one request. The X-Forwarded-For lines
// are combined in order; when the connection comes from a trusted proxy
// (loopback, or an address or CIDR block of `trustedProxies`) the right-most
// entry counts, being the one that proxy saw itself; every entry left of it
// is the client's own say. Otherwise the connection's own address counts.
std::string CheckedCaller(const std::vector<std::string>& forwardedLines, const std::string& remoteAddr,
                          const std::vector<std::string>& trustedProxies);

}  // namespace tq::util
