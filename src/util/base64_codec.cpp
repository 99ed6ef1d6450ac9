/*
 * Encodes and decodes padded base64 by gathering bits in an integer, three bytes to four symbols.
 * Both directions rest on kAlphabet, from which the decoding table is computed at compile time.
 * base64DecodeInto does the decoding and reports where it failed; base64Decode wraps it in strict
 * mode and drops the offset.
 */
#include "util/base64_codec.h"

#include <array>
#include <cstdint>

namespace tq::util {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodeTable() {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kDecode = decodeTable();

bool lineBreak(char c) { return c == '\r' || c == '\n'; }
}  // namespace

std::string base64Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One or two bytes are left over: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (size_t rest = data.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Appends to `out`, which keeps the quanta decoded before a failure.
std::optional<size_t> base64DecodeInto(std::string_view in, std::string& out, bool strict) {
    out.reserve(out.size() + in.size() / 4 * 3);
    uint32_t acc = 0;
    int n = 0, pads = 0;
    size_t padAt = 0, lastSymbol = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (lineBreak(c)) continue;
        if (c == '=') {
            // Padding can only be the third or fourth symbol of a quantum; n counts the '=' signs
            // too.
            if (n < 2) return i;
            if (pads == 0) padAt = i;
            ++pads;
        } else {
            const int v = kDecode[static_cast<unsigned char>(c)];
            if (v < 0 || pads > 0) return pads > 0 ? padAt : i;
            acc = (acc << 6) | static_cast<uint32_t>(v);
            lastSymbol = i;
        }
        if (++n < 4) continue;
        // Zero bits stand in for the padding: "TQ==" gives 0x4D0 << 12 = 0x4D0000, whose top byte
        // is 'M'. "TR==" gives 0x4D1000, and strict mode refuses the leftover 0x1000.
        acc <<= 6 * pads;
        if (strict && ((pads == 1 && (acc & 0xff)) || (pads == 2 && (acc & 0xffff)))) return lastSymbol;
        out += static_cast<char>((acc >> 16) & 0xff);
        if (pads < 2) out += static_cast<char>((acc >> 8) & 0xff);
        if (pads < 1) out += static_cast<char>(acc & 0xff);
        if (pads > 0) {
            // A padded quantum ends the text; only line breaks may follow.
            for (size_t j = i + 1; j < in.size(); ++j)
                if (!lineBreak(in[j])) return j;
            return std::nullopt;
        }
        acc = 0;
        n = 0;
    }
    // The text ended inside a quantum: "TWFuTQ" reports 6 - 2 = 4, where that quantum starts, and
    // "TQ=" reports its length, 3.
    if (n != 0) return pads > 0 ? in.size() : in.size() - static_cast<size_t>(n);
    return std::nullopt;
}

std::optional<std::string> base64Decode(std::string_view text) {
    std::string out;
    if (base64DecodeInto(text, out, true)) return std::nullopt;
    return out;
}

}  // namespace tq::util
