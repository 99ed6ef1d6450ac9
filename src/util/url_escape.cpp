/*
 * Turns URL text into percent-escaped form and back, with the bytes left plain chosen by a UrlEnc
 * mode. Both directions rest on shouldEscape: urlEscape asks it which bytes to escape, and
 * checkEscapes asks it which bytes a host or zone may hold. urlUnescape runs checkEscapes over the
 * whole text first, so its own loop can read two digits after each '%' without a bounds test.
 */
#include "util/url_escape.h"

namespace tq::util {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that isHex has accepted; any other byte yields a meaningless number, not an
// error.
int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Refuses what the mode does not allow, before anything is decoded.
void checkEscapes(std::string_view s, UrlEnc mode) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // i + 2 is the index of the second digit: for "%4" it is 2, equal to the size, so the
            // text is refused and quoted as far as it goes.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                throw UrlEscapeError("invalid URL escape " + goQuote(s.substr(i, 3)));
            const std::string_view esc = s.substr(i, 3);
            // A first digit below 8 means an ASCII byte, which a host may not carry escaped: "%41"
            // is refused, "%e4" passes.
            if (mode == UrlEnc::Host && unhex(s[i + 1]) < 8 && esc != "%25")
                throw UrlEscapeError("invalid URL escape " + goQuote(esc));
            if (mode == UrlEnc::Zone) {
                auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
                // A zone may escape '%', a space and whatever a host holds plain: "%41" passes,
                // "%2f" and "%e4" are refused.
                if (esc != "%25" && v != ' ' && shouldEscape(v, UrlEnc::Host))
                    throw UrlEscapeError("invalid URL escape " + goQuote(esc));
            }
            i += 3;
        } else {
            // Bytes from 0x80 up pass, so a UTF-8 host name may stand unescaped.
            if ((mode == UrlEnc::Host || mode == UrlEnc::Zone) && c < 0x80 && shouldEscape(c, mode))
                throw UrlEscapeError("invalid character " + goQuote(s.substr(i, 1)) + " in host name");
            ++i;
        }
    }
}

}  // namespace

std::string goQuote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f || c >= 0x80) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Bytes that no case names, such as a space, '%' or those from 0x80 up, reach the last return and
// are escaped in every mode.
bool shouldEscape(unsigned char c, UrlEnc mode) {
    if (isAlnum(c)) return false;
    if (mode == UrlEnc::Host || mode == UrlEnc::Zone) {
        switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
        case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
            return false;
        default: break;
        }
    }
    switch (c) {
    case '-': case '_': case '.': case '~':
        return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
        switch (mode) {
        case UrlEnc::Path: return c == '?';
        case UrlEnc::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case UrlEnc::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case UrlEnc::QueryComponent: return true;
        case UrlEnc::Fragment: return false;
        // Only Host and Zone come here, with '/', '?' or '@'; they leave the switch and are
        // escaped.
        default: break;
        }
        break;
    default: break;
    }
    if (mode == UrlEnc::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
    return true;
}

std::string urlUnescape(std::string_view s, UrlEnc mode) {
    checkEscapes(s, mode);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && mode == UrlEnc::QueryComponent) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string urlEscape(std::string_view s, UrlEnc mode) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up, so it can index the
    // digits.
    for (unsigned char c : s) {
        if (!shouldEscape(c, mode)) {
            out += static_cast<char>(c);
        } else if (c == ' ' && mode == UrlEnc::QueryComponent) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace tq::util
