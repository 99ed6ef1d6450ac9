// The curl command as an independent HTTP client for the provider's tests,
// and the query keys of the redirects it reports.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/curl.h"

namespace tq::test {

// The query of a Location value split into its keys, in their order.
inline std::vector<std::string> QueryKeys(const std::string& location) {
    std::vector<std::string> keys;
    auto q = location.find('?');
    if (q == std::string::npos) return keys;
    std::istringstream in(location.substr(q + 1));
    for (std::string pair; std::getline(in, pair, '&');) keys.push_back(pair.substr(0, pair.find('=')));
    return keys;
}

}  // namespace tq::test
