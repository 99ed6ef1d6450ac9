// Percent-escaping of URL parts with the byte sets of Go's net/url, shared
// by query strings, request paths and the parsed address record.
// Pure functions; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tq::util {

// The part of a URL a text is escaped for; each leaves other bytes as they are.
enum class UrlEnc { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

// what(): "invalid URL escape \"%zz\"" or "invalid character \"x\" in host name".
class UrlEscapeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool shouldEscape(unsigned char c, UrlEnc mode);
// Upper-case hex escapes; a space is '+' in a query component.
std::string urlEscape(std::string_view s, UrlEnc mode);
// Throws UrlEscapeError on a malformed escape (and, for hosts, a byte they may not hold).
std::string urlUnescape(std::string_view s, UrlEnc mode);

// Go's strconv.Quote for the ASCII texts error messages carry.
std::string goQuote(std::string_view s);

}  // namespace tq::util
