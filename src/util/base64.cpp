#include "util/base64.h"

#include <stdexcept>

namespace tq::util {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

[[noreturn]] void corrupt(size_t at) {
    throw std::runtime_error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (size_t left = in.size() - i; left > 0) {
        uint32_t v = uint8_t(in[i]) << 16;
        if (left == 2) v |= uint8_t(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict padding: a quantum is four symbols, '=' only at the end of the last.
std::string Base64Decode(std::string_view in) {
    std::string out;
    uint32_t acc = 0;
    int n = 0, pads = 0;
    size_t padAt = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            if (n < 2) corrupt(i);
            if (pads == 0) padAt = i;
            ++pads;
            ++n;
        } else {
            int v = sextet(c);
            if (v < 0 || pads > 0) corrupt(pads > 0 ? padAt : i);
            acc = (acc << 6) | uint32_t(v);
            ++n;
        }
        if (n == 4) {
            acc <<= 6 * pads;
            out += char((acc >> 16) & 0xff);
            if (pads < 2) out += char((acc >> 8) & 0xff);
            if (pads < 1) out += char(acc & 0xff);
            if (pads > 0) {
                for (size_t j = i + 1; j < in.size(); ++j)
                    if (in[j] != '\r' && in[j] != '\n') corrupt(j);
                return out;
            }
            acc = 0;
            n = 0;
        }
    }
    if (n != 0) corrupt(pads > 0 ? in.size() : in.size() - size_t(n));
    return out;
}

}  // namespace tq::util
