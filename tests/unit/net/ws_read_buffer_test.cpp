// The read buffer of a WebSocket connection: it grows while reads fill it,
// goes back to its base size after a run of small reads, and never loses or
// reorders a byte on the way.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "net/ws/read_buffer.h"

using tq::net::ws::ReadBuffer;

namespace {

// A stream that has `avail` bytes ready at each read, taken from one text.
class Scripted : public tq::net::Conn {
public:
    explicit Scripted(std::string data) : data_(std::move(data)) {}
    std::deque<size_t> avail;
    size_t read(void* buf, size_t len) override {
        const size_t n = std::min({len, avail.empty() ? len : avail.front(), data_.size() - at_});
        if (!avail.empty()) avail.pop_front();
        std::copy_n(data_.data() + at_, n, static_cast<char*>(buf));
        at_ += n;
        return n;
    }
    void write(const void*, size_t) override {}
    void writev(const iovec*, int) override {}
    void close() override {}
    void setReadDeadline(tq::net::Deadline) override {}
    void setWriteDeadline(tq::net::Deadline) override {}
    std::string localAddr() const override { return ""; }
    std::string remoteAddr() const override { return ""; }

private:
    std::string data_;
    size_t at_ = 0;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 31 + i / 251);
    return s;
}

TEST(WsReadBuffer, GrowsWhileReadsFillItAndShrinksAfterSmallOnes) {
    const std::string data = pattern(1 << 20);
    Scripted in(data);
    ReadBuffer b(1024, 8192, "");
    std::string out;
    // Reads until more than `keep` bytes are unread and takes all but
    // those, as a frame cut at the end of a read leaves its start behind.
    constexpr size_t keep = 10;
    auto take = [&] {
        b.fill(in, keep + 1);
        out.append(reinterpret_cast<const char*>(b.data()), b.size() - keep);
        b.consume(b.size() - keep);
    };
    take();
    // Every read filling its room: 1024, 2048, 4096, then 8192 and no further.
    for (size_t want : {2048u, 4096u, 8192u, 8192u}) {
        take();
        EXPECT_EQ(b.capacity(), want);
    }
    // Small reads, one short of the run: the buffer stays.
    for (int i = 0; i < ReadBuffer::kSmallReadsToShrink; ++i) {
        in.avail.push_back(100);
        take();
        EXPECT_EQ(b.capacity(), 8192u) << i;
    }
    in.avail.push_back(100);
    take();
    EXPECT_EQ(b.capacity(), 1024u);
    take();  // full again: growing
    EXPECT_EQ(b.capacity(), 1024u);
    take();
    EXPECT_EQ(b.capacity(), 2048u);
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    EXPECT_TRUE(out == data.substr(0, out.size()));
    EXPECT_GT(out.size(), 20000u);
}

TEST(WsReadBuffer, BytesReadPastTheHandshakeComeFirst) {
    const std::string early = pattern(3000);
    Scripted in("rest");
    ReadBuffer b(1024, 0, early);
    EXPECT_EQ(b.capacity(), early.size());
    b.fill(in, 1);  // here already
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), early);
    b.consume(early.size() - 1);
    b.fill(in, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), early.back() + std::string("rest"));
}

}  // namespace
