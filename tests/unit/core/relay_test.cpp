// The one relay loop under the policies the directions use: what ends it,
// what counts as usage, and what the direction logs.
#include "core/tunnel/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/ws/error.h"
#include "unit/core/ws_pair.h"
#include "util/log.h"

namespace tq::core {
namespace {

// Chunks given in advance, then a clean end or a failed read.
class Chunks : public RelaySource {
public:
    Chunks(std::deque<std::string> chunks, bool failAtEnd) : chunks_(std::move(chunks)), failAtEnd_(failAtEnd) {}
    std::optional<std::string_view> Next() override {
        if (chunks_.empty()) {
            if (failAtEnd_) throw std::runtime_error("read broke");
            return std::nullopt;
        }
        // The chunk is moved into a member because the caller gets only a view of it; that view
        // holds until the next call replaces current_.
        current_ = std::move(chunks_.front());
        chunks_.pop_front();
        return current_;
    }

private:
    std::deque<std::string> chunks_;
    bool failAtEnd_;
    std::string current_;
};

// Collects what it is given; the writes numbered in `failing` fail.
class Collect : public RelaySink {
public:
    explicit Collect(std::vector<int> failing = {}) : failing_(std::move(failing)) {}
    void Write(std::string_view chunk) override {
        // The number is taken before the failure check, so a failing write uses one up too: {1}
        // fails the second write alone, and the third goes through as number 2.
        const int n = writes_++;
        for (int f : failing_)
            if (f == n) throw std::runtime_error("write broke");
        // Copies the bytes, as the view may not outlive the source's next read.
        got.emplace_back(chunk);
    }
    std::vector<std::string> got;

private:
    std::vector<int> failing_;
    int writes_ = 0;
};

TEST(Relay, PoliciesDecideTheEndTheUsageAndTheReports) {
    // One policy and one way for the source to end, with the end, the deliveries, the usage and
    // the log lines they must give.
    struct Case {
        const char* name;
        bool failAtEnd;
        std::vector<int> failingWrites;
        bool writeFailureEnds;
        bool countReadSize;
        RelayEnd::Kind end;
        std::vector<std::string> delivered;
        int64_t usage;
        std::vector<RelayEnd::Kind> reports;
    };
    using K = RelayEnd::Kind;
    // Usage counts what was read, not what was delivered. With write 1 failing and ending the
    // relay it is 2 + 3 = 5, although only "ab" arrived; when the relay goes on it is 2 + 3 + 1 =
    // 6, although "cde" was lost. Counting the read size charges 256 for each of the three chunks,
    // whatever their length.
    const Case cases[] = {
        {"clean end", false, {}, true, false, K::SourceEnded, {"ab", "cde", "f"}, 6, {K::SourceEnded}},
        {"failed read", true, {}, true, false, K::ReadFailed, {"ab", "cde", "f"}, 6, {K::ReadFailed}},
        {"failed write ends", false, {1}, true, false, K::WriteFailed, {"ab"}, 5, {K::WriteFailed}},
        {"failed write goes on", true, {1}, false, false, K::ReadFailed, {"ab", "f"}, 6,
         {K::WriteFailed, K::ReadFailed}},
        {"usage counts the read size", false, {}, true, true, K::SourceEnded, {"ab", "cde", "f"}, 3 * 256,
         {K::SourceEnded}},
    };
    // The reports are the direction's log lines, in order.
    constexpr RelayDirection direction{.reads = "src", .writes = "snk", .ids = IdsForm::None};
    // Builds the exact line for each kind from the direction's names and the messages that Chunks
    // and Collect throw, so those texts have to change together.
    auto lineOf = [](K kind) -> std::string {
        if (kind == K::SourceEnded) return "[EOF occurred in src reading.]\n";
        if (kind == K::ReadFailed) return "[exception occurred in src reading. err: read broke]\n";
        return "[exception occurred in snk writing. err: write broke]\n";
    };
    util::Init("gateway", "00", false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chunks source({"ab", "cde", "f"}, c.failAtEnd);
        Collect sink(c.failingWrites);
        std::atomic<int64_t> usage{0};
        RelayPolicy policy;
        policy.readSize = 256;
        policy.countReadSize = c.countReadSize;
        policy.writeFailureEnds = c.writeFailureEnds;
        policy.direction = &direction;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Relay(source, sink, usage, policy).kind, c.end);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(sink.got, c.delivered);
        EXPECT_EQ(usage.load(), c.usage);
        // The search resumes one past each hit, so the lines must appear in the order listed and
        // one line cannot satisfy two expected reports.
        size_t at = 0;
        for (K kind : c.reports) {
            at = out.find(lineOf(kind), at);
            ASSERT_NE(at, std::string::npos) << out;
            ++at;
        }
        // The newline count rules out any further line beside the expected ones.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(c.reports.size())) << out;
    }
}

// A tunnel connection's every end as its direction sees it: a close frame
// of each code class (answered with its own code), the peer's end without
// one, a close here, and a real failure, which stays a failure.
TEST(MessageSource, EveryEndOfTheConnectionEndsTheDirectionAsBefore) {
    using C = RelayEnd::Cause;
    // The returned function runs later, from the case loop, so it holds its own copy of the
    // payload.
    auto closeWith = [](std::string payload) {
        return [payload](test::WsPair& p) {
            p.agent->UnderlyingConn()->WriteControl(net::ws::CloseMessage, payload, net::Clock::now() + std::chrono::seconds(5));
        };
    };
    struct Case {
        const char* name;
        std::function<void(test::WsPair&)> end;
        C cause;
        std::string line;  // the end's line, or its start where addresses follow
        int reply;         // the close code the peer reads back; 0: none
    };
    // A close payload starts with the code as two bytes, high byte first: 03 e8 is 1000, 03 e9 is
    // 1001, 0f a1 is 4001. The lengths are given explicitly, 5 being two code bytes plus "bye",
    // and that literal is split because the b would otherwise be read as another hex digit of the
    // escape. An empty payload carries no code and is reported as 1005.
    const Case cases[] = {
        {"normal", closeWith(std::string("\x03\xe8", 2)), C::CloseFrame,
         "[exception occurred in src reading. err: websocket: close 1000 (normal)]", 1000},
        {"going away", closeWith(std::string("\x03\xe9" "bye", 5)), C::CloseFrame,
         "[exception occurred in src reading. err: websocket: close 1001 (going away): bye]", 1001},
        {"application code", closeWith(std::string("\x0f\xa1", 2)), C::CloseFrame,
         "[exception occurred in src reading. err: websocket: close 4001]", 4001},
        {"no status", closeWith(""), C::CloseFrame, "[exception occurred in src reading. err: websocket: close 1005 (no status)]",
         1005},
        {"peer gone without a close frame", [](test::WsPair& p) { p.agent->Close(); }, C::EndOfStream,
         "[EOF occurred in src reading.]", 0},
        {"closed here", [](test::WsPair& p) { p.gw->Close(); }, C::ClosedHere, "[exception occurred in src reading. err: read tcp ", 0},
        {"message past the limit",
         [](test::WsPair& p) {
             // The limit is set only now because the opening "hello" is 5 bytes and would itself
             // exceed 4. The 8-byte message then fails the read, and the peer is told with code
             // 1009.
             p.gw->UnderlyingConn()->SetReadLimit(4);
             p.agent->WriteMessage(net::ws::BinaryMessage, "too long");
         },
         C::Failure, "[exception occurred in src reading. err: websocket: read limit exceeded]", 1009},
    };
    constexpr RelayDirection direction{.reads = "src", .writes = "snk", .ids = IdsForm::None};
    util::Init("gateway", "00", false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = test::MakeWsPair();
        p.agent->WriteMessage(net::ws::BinaryMessage, "hello");
        // The source reads from the gateway's end of the pair, so the agent's end plays the peer
        // in each case.
        MessageSource source(*p.gw);
        Collect sink;
        std::atomic<int64_t> usage{0};
        RelayPolicy policy;
        policy.direction = &direction;
        // The first message is read before the end comes.
        ASSERT_EQ(source.Next(), std::optional<std::string_view>("hello"));
        c.end(p);
        ::testing::internal::CaptureStdout();
        const RelayEnd end = Relay(source, sink, usage, policy);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The kind is ReadFailed for every case, even the one logged as EOF; the cause is what
        // tells them apart.
        EXPECT_EQ(end.kind, RelayEnd::Kind::ReadFailed);
        EXPECT_EQ(end.cause, c.cause);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // Exactly one line per end, so a close is not logged a second time as a failure.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        // Where a reply is due, the peer's next read has to throw the close error; returning a
        // message instead fails the test. The two cases with 0 have closed one end outright, so
        // nothing is read back.
        if (c.reply) {
            try {
                p.agent->ReadMessage();
                ADD_FAILURE() << "no close frame came back";
            } catch (const net::ws::CloseError& e) {
                EXPECT_EQ(e.code(), c.reply);
            }
        }
        p.gw->Close();
        p.agent->Close();
    }
}

// A local stream whose data arrives in pieces; a read never crosses into the
// next piece, as with a reader that keeps up with its sender.
class Arrivals : public StreamIntr {
public:
    explicit Arrivals(std::vector<size_t> sizes) {
        for (size_t n : sizes) {
            std::string piece;
            // The letters run on across pieces through sent_, so a lost, repeated or swapped
            // stretch of bytes shows up when the whole stream is compared.
            for (size_t i = 0; i < n; ++i) piece += static_cast<char>('a' + (sent_++ % 26));
            pieces_.push_back(std::move(piece));
        }
    }
    size_t Read(void* buf, size_t len) override {
        // Counts every call, including the one that returns 0, because the test bounds the number
        // of reads.
        ++reads;
        while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
        if (pieces_.empty()) return 0;
        std::string& front = pieces_.front();
        // Takes from the front piece alone, even when len has room for more: with pieces of 5 and
        // 64 bytes, a read of 128 returns 5.
        const size_t n = std::min(len, front.size());
        std::memcpy(buf, front.data(), n);
        front.erase(0, n);
        return n;
    }
    void Close() override {}
    void SetDeadline(net::Deadline) override {}
    size_t Write(const void*, size_t len) override { return len; }
    // A used-up piece stays at the front until the next Read drops it, so the stream looks idle
    // between two pieces, as it would while waiting for the sender.
    bool ReadReady() override { return !pieces_.empty() && !pieces_.front().empty(); }
    int reads = 0;

private:
    std::deque<std::string> pieces_;
    size_t sent_ = 0;
};

TEST(StreamSource, HandsOutTheChunksReadsOfTheReadSizeWouldGiveWithFewReads) {
    struct Case {
        const char* name;
        std::vector<size_t> arrivals;
        size_t readSize;
        int maxReads;  // read calls, the end of stream included
    };
    // The limits separate batching from one read per chunk. A piece of 1 << 20 bytes gives 8192
    // chunks of 128 but may take only 80 reads; 50000 bytes give 50 chunks of 1000 in at most 12.
    // For 100000 bytes at 40000 the limit of 4 leaves room for 40000, 40000, 20000 and the end.
    const Case cases[] = {
        {"interactive pieces", {5, 64, 1, 128, 129}, 128, 7},
        {"one bulk piece", {1 << 20}, 128, 80},
        {"bulk then a tail", {65536, 1000, 3}, 256, 20},
        {"read size above the batch", {100000}, 40000, 4},
        {"read size not dividing the batch", {50000}, 1000, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arrivals stream(c.arrivals);
        StreamSource source(stream, c.readSize);
        // The expected sizes are worked out piece by piece, so chunks never join two arrivals: 129
        // bytes at 128 give 128 and then 1, even if more data follows.
        std::vector<size_t> want;
        std::vector<bool> followedInPiece;  // the next chunk is of the same piece
        for (size_t n : c.arrivals)
            for (size_t at = 0; at < n; at += c.readSize) {
                want.push_back(std::min(c.readSize, n - at));
                followedInPiece.push_back(at + c.readSize < n);
            }
        std::vector<size_t> got;
        std::string data;
        bool readyWhileBatched = true;
        while (auto chunk = source.Next()) {
            // got.size() is still the index of the chunk just returned, since it is pushed below.
            // NextReady is asked before the following Next, and must be true while the same piece
            // has bytes left. The bounds check keeps a source that yields too many chunks from
            // indexing past the end; the size comparison then reports it.
            if (got.size() < followedInPiece.size() && followedInPiece[got.size()] && !source.NextReady())
                readyWhileBatched = false;
            got.push_back(chunk->size());
            data.append(*chunk);
        }
        EXPECT_EQ(got, want);
        std::string expect;
        // Rebuilds the alphabet run from the length received; missing bytes at the tail are caught
        // by the size comparison instead.
        for (size_t i = 0; i < data.size(); ++i) expect += static_cast<char>('a' + i % 26);
        // Compared as a bool, so a mismatch does not print up to a megabyte of text.
        EXPECT_TRUE(data == expect);
        EXPECT_TRUE(readyWhileBatched);
        EXPECT_LE(stream.reads, c.maxReads);
    }
}

}  // namespace
}  // namespace tq::core
