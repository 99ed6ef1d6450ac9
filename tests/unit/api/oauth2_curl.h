// The curl command as an independent HTTP client for the provider's tests:
// one request per call, redirects not followed, the answer's status, header
// fields and body taken from its "-i" output.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "net/http_header.h"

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
    cmd += " " + shellQuoted(url) + " </dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string raw;
    char buf[4096];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) raw.append(buf, n);
    if (p) ::pclose(p);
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
