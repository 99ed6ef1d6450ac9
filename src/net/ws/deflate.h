// Per-message deflate without context takeover: raw deflate streams reset for
// every message. Each object belongs to one thread at a time (the writer holds
// the compressor under its write lock; the reader owns the decompressor).
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tq::net::ws {

inline constexpr int kMinCompressionLevel = -2;
inline constexpr int kMaxCompressionLevel = 9;
inline constexpr int kDefaultCompressionLevel = 1;

class Compressor {
public:
    Compressor() = default;
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // The compressed form of one message, without the 00 00 ff ff tail.
    // Levels as SetCompressionLevel: -2 Huffman only, -1 zlib default, 0..9.
    std::string Compress(std::string_view msg, int level);

private:
    z_stream zs_{};
    bool init_ = false;
    int level_ = 0;
};

class Decompressor {
public:
    Decompressor() = default;
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    void Begin();  // starts a message
    // Inflates `in`; appends at most `limit` bytes to `out` and throws Error
    // past it. `last` marks the message's final piece (the tail gets added).
    void Feed(const uint8_t* in, size_t n, bool last, std::string& out, uint64_t limit);

private:
    void inflateSome(const uint8_t* in, size_t n, std::string& out, uint64_t limit);
    z_stream zs_{};
    bool init_ = false;
    bool ended_ = false;
};

}  // namespace tq::net::ws
