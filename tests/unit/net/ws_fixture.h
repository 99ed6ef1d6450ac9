// Small fixtures for the WebSocket tests: connected pairs over a socketpair,
// and raw frame bytes built by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/pipe_conn.h"
#include "net/ws/conn.h"
#include "net/ws/frame.h"

namespace wstest {

using tq::net::ws::Conn;
using tq::net::ws::ConnOptions;

struct WsPair {
    std::shared_ptr<Conn> client, server;
};

inline WsPair makePair(bool compression = false, size_t writeBuf = 4096) {
    auto [a, b] = tq::net::pipeConns();
    ConnOptions co;
    co.compression = compression;
    co.writeBufferSize = writeBuf;
    ConnOptions so = co;
    so.server = true;
    return {std::make_shared<Conn>(a, co), std::make_shared<Conn>(b, so)};
}

// A WebSocket end and the raw socket of its peer.
struct RawPair {
    std::shared_ptr<Conn> ws;
    std::shared_ptr<tq::net::TcpConn> raw;
};

inline RawPair makeRaw(bool server, bool compression = false) {
    auto [a, b] = tq::net::pipeConns();
    ConnOptions o;
    o.server = server;
    o.compression = compression;
    return {std::make_shared<Conn>(a, o), b};
}

// One frame as a peer would send it; `mask` on for client frames.
inline std::string frame(int opcode, const std::string& payload, bool fin = true, bool mask = true, uint8_t rsv = 0) {
    tq::net::ws::FrameHeader h;
    h.fin = fin;
    h.opcode = opcode;
    h.rsv = rsv;
    h.masked = mask;
    h.length = payload.size();
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    std::copy(key, key + 4, h.mask);
    uint8_t head[tq::net::ws::kMaxHeaderSize];
    std::string out(reinterpret_cast<char*>(head), tq::net::ws::EncodeHeader(h, head));
    std::string body = payload;
    if (mask) tq::net::ws::ApplyMask(reinterpret_cast<uint8_t*>(body.data()), body.size(), key, 0);
    return out + body;
}

inline std::string readAll(tq::net::TcpConn& c) {
    std::string out;
    char buf[4096];
    try {
        for (size_t n; (n = c.read(buf, sizeof buf)) > 0;) out.append(buf, n);
    } catch (const tq::net::NetError&) {
    }
    return out;
}

inline std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

}  // namespace wstest
