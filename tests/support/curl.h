// The curl command as an independent HTTP client: one request per call,
// redirects not followed, the answer's status, header fields and body taken
// from its "-i" output.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "net/http_header.h"
#include "support/shell.h"

namespace tq::test {

struct CurlAnswer {
    int status = 0;  // 0: nothing answered
    net::Header header;
    std::string body;
};

inline std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// curl -s -i with `args` (each passed as one argument) and `url`.
inline CurlAnswer Curl(const std::string& url, const std::vector<std::string>& args = {}) {
    std::string cmd = "curl -s -i --max-time 10";
    for (const auto& a : args) cmd += " " + shellQuoted(a);
    const std::string raw = Shell(cmd + " " + shellQuoted(url) + " </dev/null").out;
    CurlAnswer a;
    auto end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/", 0) != 0 || end == std::string::npos) return a;
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    a.status = std::stoi(line.substr(line.find(' ') + 1));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon != std::string::npos) a.header.add(line.substr(0, colon), line.substr(colon + 2));
    }
    a.body = raw.substr(end + 4);
    return a;
}

}  // namespace tq::test
