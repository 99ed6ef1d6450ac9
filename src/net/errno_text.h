// The text of a system error number as Go prints it ("connection refused":
// the C library's text with a lower-case first letter). Any thread.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace tq::net {

inline std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace tq::net
