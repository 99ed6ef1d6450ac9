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

}  // namespace tq::util
