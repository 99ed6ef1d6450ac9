/*
 * Converts bytes to hex text and back, two digits per byte with the high half first. Decoding
 * takes both letter cases and stops with an exception at the first bad character.
 */
#include "util/hex.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tq::util {
namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void invalidByte(char c) {
    // Through unsigned char, a byte such as 0xff shows as U+00FF rather than as a negative number.
    auto u = static_cast<unsigned char>(c);
    std::string shown = (u >= 0x20 && u < 0x7f) ? fmt::format("'{}'", c) : fmt::format("'\\x{:02x}'", u);
    throw std::runtime_error(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", u, shown));
}

}  // namespace

std::string HexEncode(std::string_view in) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(in.size() * 2);
    for (unsigned char c : in) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string HexDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size() / 2);
    size_t i = 0;
    for (; i + 1 < in.size(); i += 2) {
        int hi = nibble(in[i]), lo = nibble(in[i + 1]);
        if (hi < 0) invalidByte(in[i]);
        if (lo < 0) invalidByte(in[i + 1]);
        out += char(hi << 4 | lo);
    }
    if (i < in.size()) {
        // A bad last character is reported ahead of the odd length: "abz" fails on 'z', "abc" on
        // its length.
        if (nibble(in[i]) < 0) invalidByte(in[i]);
        throw std::runtime_error("encoding/hex: odd length hex string");
    }
    return out;
}

}  // namespace tq::util
