// Frame header layout and masking; pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace tq::net::ws {

enum MessageType : int {
    ContinuationFrame = 0,
    TextMessage = 1,
    BinaryMessage = 2,
    CloseMessage = 8,
    PingMessage = 9,
    PongMessage = 10,
};

inline constexpr size_t kMaxControlPayload = 125;
inline constexpr size_t kMaxHeaderSize = 14;

inline bool IsControl(int opcode) { return opcode >= 8; }
inline bool IsKnownOpcode(int opcode) {
    return opcode <= 2 || (opcode >= 8 && opcode <= 10);
}

struct FrameHeader {
    bool fin = true;
    uint8_t rsv = 0;  // the three reserved bits, RSV1 = 4
    int opcode = 0;
    bool masked = false;
    uint8_t mask[4] = {0, 0, 0, 0};
    uint64_t length = 0;
};

// Writes the header into `out` (room for kMaxHeaderSize); returns its size.
size_t EncodeHeader(const FrameHeader& h, uint8_t* out);

// Parses a header from the `n` bytes at `p`. Returns the header and its size,
// or nullopt when more bytes are needed. Throws Error for a length with the
// high bit set.
std::optional<std::pair<FrameHeader, size_t>> DecodeHeader(const uint8_t* p, size_t n);

// XORs `n` bytes with the key, starting `pos` bytes into the payload.
void ApplyMask(uint8_t* p, size_t n, const uint8_t key[4], uint64_t pos);

}  // namespace tq::net::ws
