/*
 * Turns bytes into padded base64 text and back, three bytes to four characters at a time. Both
 * directions derive from one alphabet: the encoder indexes it, and the decoder uses a reverse
 * table computed from it at compile time. Decoding is strict about length, padding and alphabet,
 * so a text yields either all its bytes or none.
 */
#include "net/base64.h"

#include <array>

namespace tq::net {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit digit. Entries start at -1 because 0 is a real digit, that of
// 'A'.
constexpr std::array<int, 256> decodeTable() {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kDecode = decodeTable();
}  // namespace

std::string base64Encode(std::string_view data) {
    std::string out;
    // Every started group of three costs four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
        // "Man" is 0x4d616e, whose 6-bit digits 19, 22, 5 and 46 become "TWFu".
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (size_t rest = data.size() - i; rest > 0) {
        // One or two bytes are left, placed at the top of the 24 bits with zeros below: "M"
        // becomes "TQ==", "Ma" becomes "TWE=".
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') clean += c;
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4) {
        bool last = i + 4 == clean.size();
        // Counts a '=' in third place only when the fourth is one too. In "TQ=A" the count stays
        // 0, and the table lookup then rejects the '='.
        int pad = (clean[i + 3] == '=') + (clean[i + 2] == '=' && clean[i + 3] == '=');
        // Padding may only end the text, so two padded texts joined together are refused.
        if (pad > 0 && !last) return std::nullopt;
        unsigned v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            int d = kDecode[static_cast<unsigned char>(clean[i + k])];
            if (d < 0) return std::nullopt;
            v |= static_cast<unsigned>(d) << (18 - 6 * k);
        }
        // Bits below the last full byte must be zero, as strict decoders demand.
        if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return std::nullopt;
        out += static_cast<char>((v >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(v & 0xff);
    }
    return out;
}

}  // namespace tq::net
