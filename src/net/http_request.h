// Request: one HTTP request as the server read it, body included. Handed to
// a handler on the connection's thread; a plain value otherwise.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/http_header.h"
#include "net/url_values.h"

namespace tq::net {

struct BasicCredentials {
    std::string user;
    std::string password;
};

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    std::optional<std::chrono::system_clock::time_point> expires;
    int maxAge = 0;  // >0: Max-Age=n; <0: Max-Age=0
    bool secure = false;
    bool httpOnly = false;
};

struct Request {
    std::string method;
    std::string target;    // request-target as sent ("/a%20b?x=1")
    std::string path;      // decoded path ("/a b")
    std::string rawPath;   // path as sent, without the query
    std::string rawQuery;  // after '?', undecoded
    std::string host;      // Host header (or the authority of an absolute target)
    int versionMajor = 1;
    int versionMinor = 1;
    Header header;
    std::string body;
    std::string remoteAddr;  // "ip:port" of the peer
    std::string localAddr;
    bool tls = false;

    Values query() const;
    // Body values (application/x-www-form-urlencoded, for POST, PUT and
    // PATCH) first, then the query's.
    Values form() const;
    Values postForm() const;
    std::optional<BasicCredentials> basicAuth() const;
    std::optional<Cookie> cookie(const std::string& name) const;
    std::vector<Cookie> cookies() const;
};

// Parses an "Authorization" value "Basic base64(user:password)".
std::optional<BasicCredentials> parseBasicAuth(const std::string& value);
// "Basic " + base64(user + ":" + password).
std::string basicAuthValue(const std::string& user, const std::string& password);

}  // namespace tq::net
