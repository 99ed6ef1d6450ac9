// The one relay loop under the policies the directions use: what ends it,
// what counts as usage, and what the report hears.
#include "core/relay.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chunks source({"ab", "cde", "f"}, c.failAtEnd);
        Collect sink(c.failingWrites);
        std::atomic<int64_t> usage{0};
        std::vector<K> reports;
        RelayPolicy policy;
        policy.readSize = 256;
        policy.countReadSize = c.countReadSize;
        policy.writeFailureEnds = c.writeFailureEnds;
        policy.report = [&](const RelayEnd& e) {
            reports.push_back(e.kind);
            EXPECT_EQ(e.error == nullptr, e.kind == K::SourceEnded);
        };
        EXPECT_EQ(Relay(source, sink, usage, policy).kind, c.end);
        EXPECT_EQ(sink.got, c.delivered);
        EXPECT_EQ(usage.load(), c.usage);
        EXPECT_EQ(reports, c.reports);
    }
}

}  // namespace
}  // namespace tq::core
