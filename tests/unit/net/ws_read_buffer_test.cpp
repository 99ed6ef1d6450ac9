// The read buffer of a WebSocket connection: it grows while reads fill it,
// goes back to its base size after a run of small reads, and never loses or
// reorders a byte on the way.
#include <gtest/gtest.h>

#include <string>

#include "net/pipe_conn.h"
#include "net/ws/read_buffer.h"

using tq::net::ws::ReadBuffer;

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 31 + i / 251);
    return s;
}

// Each read finds exactly the bytes written before it (one socketpair), so
// the test decides which reads fill their room.
TEST(WsReadBuffer, GrowsWhileReadsFillItAndShrinksAfterSmallOnes) {
    auto [in, peer] = tq::net::pipeConns();
    const std::string data = pattern(1 << 20);
    size_t sent = 0;
    auto send = [&, peer = peer](size_t n) {
        peer->write(data.data() + sent, n);
        sent += n;
    };
    ReadBuffer b(1024, 8192, "");
    std::string out;
    // Reads until more than `keep` bytes are unread and takes all but
    // those, as a frame cut at the end of a read leaves its start behind.
    constexpr size_t keep = 10;
    auto take = [&, in = in] {
        b.fill(*in, keep + 1);
        out.append(reinterpret_cast<const char*>(b.data()), b.size() - keep);
        b.consume(b.size() - keep);
    };
    // Every read filling its room: 1024, 2048, 4096, then 8192 and no further.
    for (size_t cap : {1024u, 2048u, 4096u, 8192u, 8192u}) {
        send(cap - (cap == 1024 ? 0 : keep));
        take();
        EXPECT_EQ(b.capacity(), cap);
    }
    // Small reads, one short of the run: the buffer stays.
    for (int i = 0; i < ReadBuffer::kSmallReadsToShrink; ++i) {
        send(100);
        take();
        EXPECT_EQ(b.capacity(), 8192u) << i;
    }
    send(100);
    take();
    EXPECT_EQ(b.capacity(), 1024u);
    send(1024 - keep);  // full again: growing
    take();
    EXPECT_EQ(b.capacity(), 1024u);
    send(100);
    take();
    EXPECT_EQ(b.capacity(), 2048u);
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(out.size(), sent);
    EXPECT_TRUE(out == data.substr(0, sent));
}

TEST(WsReadBuffer, BytesReadPastTheHandshakeComeFirst) {
    auto [in, peer] = tq::net::pipeConns();
    peer->write("rest", 4);
    const std::string early = pattern(3000);
    ReadBuffer b(1024, 0, early);
    EXPECT_EQ(b.capacity(), early.size());
    b.fill(*in, 1);  // here already
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), early);
    b.consume(early.size() - 1);
    b.fill(*in, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), early.back() + std::string("rest"));
}

}  // namespace
