/*
 * Converts frame headers to and from their wire form and applies the payload mask. Nothing is kept
 * between calls: DecodeHeader is simply called again once more bytes have arrived, and ApplyMask
 * is told its payload offset.
 */
#include "net/ws/frame.h"

#include <cstring>

#include "net/ws/error.h"

namespace tq::net::ws {

size_t EncodeHeader(const FrameHeader& h, uint8_t* out) {
    size_t n = 0;
    out[n++] = static_cast<uint8_t>((h.fin ? 0x80 : 0) | ((h.rsv & 7) << 4) | (h.opcode & 0x0f));
    const uint8_t m = h.masked ? 0x80 : 0;
    // The shortest length form is chosen: up to 125 sits in the second byte, up to 65535 follows
    // the marker 126 in two bytes, and more follows 127 in eight. A length of 300 is written as
    // 126, 0x01, 0x2c.
    if (h.length < 126) {
        out[n++] = static_cast<uint8_t>(m | h.length);
    } else if (h.length <= 0xffff) {
        out[n++] = m | 126;
        out[n++] = static_cast<uint8_t>(h.length >> 8);
        out[n++] = static_cast<uint8_t>(h.length);
    } else {
        out[n++] = m | 127;
        for (int i = 7; i >= 0; --i) out[n++] = static_cast<uint8_t>(h.length >> (8 * i));
    }
    if (h.masked) {
        std::memcpy(out + n, h.mask, 4);
        n += 4;
    }
    return n;
}

std::optional<std::pair<FrameHeader, size_t>> DecodeHeader(const uint8_t* p, size_t n) {
    if (n < 2) return std::nullopt;
    FrameHeader h;
    h.fin = (p[0] & 0x80) != 0;
    h.rsv = (p[0] >> 4) & 7;
    h.opcode = p[0] & 0x0f;
    h.masked = (p[1] & 0x80) != 0;
    size_t need = 2;
    const uint8_t len7 = p[1] & 0x7f;
    if (len7 == 126) need += 2;
    if (len7 == 127) need += 8;
    if (h.masked) need += 4;
    // The first two bytes fix the whole header size, so nothing past them is read until all of it
    // is there.
    if (n < need) return std::nullopt;
    size_t i = 2;
    if (len7 < 126) {
        h.length = len7;
    } else if (len7 == 126) {
        h.length = (uint64_t(p[2]) << 8) | p[3];
        i = 4;
    } else {
        if (p[2] & 0x80) throw Error("websocket: invalid frame length");
        for (int k = 0; k < 8; ++k) h.length = (h.length << 8) | p[2 + k];
        i = 10;
    }
    if (h.masked) std::memcpy(h.mask, p + i, 4);
    return std::make_pair(h, need);
}

void ApplyMask(uint8_t* p, size_t n, const uint8_t key[4], uint64_t pos) {
    size_t i = 0;
    // Align to the key so the bulk runs on whole 8-byte words.
    for (; i < n && ((pos + i) & 3) != 0; ++i) p[i] ^= key[(pos + i) & 3];
    uint64_t word;
    uint8_t k8[8];
    // The key twice over. Data and key are loaded the same way, so the XOR works in either byte
    // order.
    for (int j = 0; j < 8; ++j) k8[j] = key[j & 3];
    std::memcpy(&word, k8, 8);
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        v ^= word;
        std::memcpy(p + i, &v, 8);
    }
    for (; i < n; ++i) p[i] ^= key[(pos + i) & 3];
}

}  // namespace tq::net::ws
