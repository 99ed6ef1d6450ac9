/*
 * Turns whole messages into raw deflate and inflates them back piece by piece, with no history
 * carried from one message to the next. Compress takes a message in one call; the receiving side
 * needs Begin before a message's first Feed. Both classes build their zlib state on first use and
 * reset it for later messages.
 */
#include "net/ws/deflate.h"

#include <algorithm>

#include "net/ws/error.h"

namespace tq::net::ws {

namespace {
constexpr uint8_t kTail[4] = {0x00, 0x00, 0xff, 0xff};
// Largest step by which inflateSome grows its output, so a tiny input that expands hugely meets
// the limit check at least every 32 KiB.
constexpr size_t kChunk = 32 * 1024;
}  // namespace

Compressor::~Compressor() {
    if (init_) deflateEnd(&zs_);
}

std::string Compressor::Compress(std::string_view msg, int level) {
    if (init_ && level != level_) {
        deflateEnd(&zs_);
        init_ = false;
    }
    if (!init_) {
        // -2 is not a zlib level: it becomes the Huffman-only strategy at the default level, while
        // other values pass straight through.
        const int zl = level == -2 ? Z_DEFAULT_COMPRESSION : level;
        const int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
        zs_ = z_stream{};
        // Negative window bits give raw deflate, without the zlib header and checksum.
        if (deflateInit2(&zs_, zl, Z_DEFLATED, -15, 8, strategy) != Z_OK)
            throw Error("websocket: deflate initialisation failed");
        init_ = true;
        level_ = level;
    } else {
        deflateReset(&zs_);
    }
    std::string out;
    out.resize(deflateBound(&zs_, msg.size()) + 16);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(msg.data()));
    zs_.avail_in = static_cast<uInt>(msg.size());
    size_t have = 0;
    for (;;) {
        if (have == out.size()) out.resize(out.size() * 2);
        zs_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
        zs_.avail_out = static_cast<uInt>(out.size() - have);
        const int rc = deflate(&zs_, Z_SYNC_FLUSH);
        have = out.size() - zs_.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw Error("websocket: deflate failed");
        // Spare output room shows that the flush is complete. A full buffer may hide pending
        // output, so the loop doubles it and calls again.
        if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
    // A sync flush always ends in the empty stored block 00 00 ff ff, which
    // the receiver adds back.
    out.resize(have >= 4 ? have - 4 : have);
    return out;
}

Decompressor::~Decompressor() {
    if (init_) inflateEnd(&zs_);
}

void Decompressor::Begin() {
    if (!init_) {
        zs_ = z_stream{};
        if (inflateInit2(&zs_, -15) != Z_OK) throw Error("websocket: inflate initialisation failed");
        init_ = true;
    } else {
        inflateReset(&zs_);
    }
    ended_ = false;
}

void Decompressor::Feed(const uint8_t* in, size_t n, bool last, std::string& out, uint64_t limit) {
    inflateSome(in, n, out, limit);
    if (last) inflateSome(kTail, sizeof kTail, out, limit);
}

void Decompressor::inflateSome(const uint8_t* in, size_t n, std::string& out, uint64_t limit) {
    if (ended_ || n == 0) return;  // a sender may end the stream itself (BFINAL)
    zs_.next_in = const_cast<Bytef*>(in);
    zs_.avail_in = static_cast<uInt>(n);
    for (;;) {
        const size_t base = out.size();
        // Four times the input left, clamped: 100 bytes get 1024, 5000 get 20000 and 10000 get
        // 32768.
        const size_t room = std::min(kChunk, std::max<size_t>(1024, 4 * size_t(zs_.avail_in)));
        out.resize(base + room);
        zs_.next_out = reinterpret_cast<Bytef*>(out.data() + base);
        zs_.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs_, Z_SYNC_FLUSH);
        out.resize(base + room - zs_.avail_out);
        // Counts everything already in out, so the limit spans all Feed calls that share one
        // string.
        if (out.size() > limit) throw LimitError("websocket: read limit exceeded");
        if (rc == Z_STREAM_END) {
            ended_ = true;
            return;
        }
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs_.avail_in == 0 && zs_.avail_out != 0)) return;
        if (rc != Z_OK) throw Error("websocket: invalid compressed data");
    }
}

}  // namespace tq::net::ws
