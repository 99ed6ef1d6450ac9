// The one relay loop under the policies the directions use: what ends it,
// what counts as usage, and what the direction logs.
#include "core/tunnel/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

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
        const int n = writes_++;
        for (int f : failing_)
            if (f == n) throw std::runtime_error("write broke");
        got.emplace_back(chunk);
    }
    std::vector<std::string> got;

private:
    std::vector<int> failing_;
    int writes_ = 0;
};

TEST(Relay, PoliciesDecideTheEndTheUsageAndTheReports) {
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
        size_t at = 0;
        for (K kind : c.reports) {
            at = out.find(lineOf(kind), at);
            ASSERT_NE(at, std::string::npos) << out;
            ++at;
        }
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(c.reports.size())) << out;
    }
}

// A local stream whose data arrives in pieces; a read never crosses into the
// next piece, as with a reader that keeps up with its sender.
class Arrivals : public StreamIntr {
public:
    explicit Arrivals(std::vector<size_t> sizes) {
        for (size_t n : sizes) {
            std::string piece;
            for (size_t i = 0; i < n; ++i) piece += static_cast<char>('a' + (sent_++ % 26));
            pieces_.push_back(std::move(piece));
        }
    }
    size_t Read(void* buf, size_t len) override {
        ++reads;
        while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
        if (pieces_.empty()) return 0;
        std::string& front = pieces_.front();
        const size_t n = std::min(len, front.size());
        std::memcpy(buf, front.data(), n);
        front.erase(0, n);
        return n;
    }
    void Close() override {}
    void SetDeadline(net::Deadline) override {}
    size_t Write(const void*, size_t len) override { return len; }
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
            if (got.size() < followedInPiece.size() && followedInPiece[got.size()] && !source.NextReady())
                readyWhileBatched = false;
            got.push_back(chunk->size());
            data.append(*chunk);
        }
        EXPECT_EQ(got, want);
        std::string expect;
        for (size_t i = 0; i < data.size(); ++i) expect += static_cast<char>('a' + i % 26);
        EXPECT_TRUE(data == expect);
        EXPECT_TRUE(readyWhileBatched);
        EXPECT_LE(stream.reads, c.maxReads);
    }
}

}  // namespace
}  // namespace tq::core
