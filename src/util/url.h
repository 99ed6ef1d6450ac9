// A parsed address with the field meanings and text form of Go's net/url, so
// that records exchanged with peers read and write the same "ghost" object.
// A value type: any thread, one writer at a time.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace tq::util {

// User information of an address: a name and an optional password.
struct Userinfo {
    std::string Username;
    std::string Password;
    bool PasswordSet = false;

    std::string String() const;  // escaped "name[:password]"
    bool operator==(const Userinfo&) const = default;
};

// Failure of Parse; what() reads like Go's: parse "<text>": <reason>
class UrlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Url {
    std::string Scheme;
    std::string Opaque;               // encoded opaque data
    std::optional<Userinfo> User;     // absent when the text carries no '@'
    std::string Host;                 // host or host:port
    std::string Path;                 // decoded path
    std::string RawPath;              // encoded path, only when it differs from the default encoding of Path
    bool ForceQuery = false;          // a '?' with an empty query
    std::string RawQuery;             // encoded query without '?'
    std::string Fragment;             // decoded fragment without '#'

    // Parses an absolute or relative address; throws UrlError.
    static Url Parse(const std::string& rawurl);

    std::string String() const;
    std::string Hostname() const;     // Host without port and without IPv6 brackets
    std::string Port() const;         // port digits of Host, empty when none
    std::string EscapedPath() const;  // RawPath when valid for Path, else Path encoded
    std::string RequestURI() const;   // path?query as sent in a request line
    bool Empty() const { return *this == Url{}; }

    bool operator==(const Url&) const = default;
};

// Percent-decoding and -encoding of one query component (form rules: '+' is space).
std::string QueryUnescape(const std::string& s);  // throws UrlError
std::string QueryEscape(const std::string& s);
std::string PathEscape(const std::string& s);

}  // namespace tq::util
