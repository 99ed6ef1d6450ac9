// Figures of one role record for "/metrics": counters and histograms that
// the hot paths update with relaxed atomics, gauges read by a callback at
// scrape time, and their text exposition (the Prometheus text format
// 0.0.4). Registration and exposition take the registry's lock; updates of
// a series already looked up take none. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tq::util::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
public:
    void Add(int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    int64_t Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

// Fixed upper bounds, ascending; the "+Inf" bucket is implied.
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds);
    void Observe(double v);

    struct Snapshot {
        std::vector<uint64_t> cumulative;  // one per bound
        uint64_t count = 0;
        double sum = 0;
    };
    Snapshot Read() const;
    const std::vector<double>& Bounds() const { return bounds_; }

private:
    const std::vector<double> bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // not cumulative
    std::atomic<uint64_t> count_{0};
    std::atomic<double> sum_{0};
};

// Bounds for call latencies in seconds: 5 ms to 30 s.
const std::vector<double>& LatencyBounds();

class Registry {
public:
    // The series of `name` with `labels`, made on first use; the reference
    // stays valid as long as the registry. A name keeps the type it was
    // first registered with; another type throws std::logic_error.
    Counter& CounterOf(const std::string& name, const std::string& help, const Labels& labels = {});
    Histogram& HistogramOf(const std::string& name, const std::string& help, const Labels& labels = {},
                           const std::vector<double>& bounds = LatencyBounds());
    // A gauge read by `read` at every exposition; registering the same
    // series again replaces its callback.
    void Gauge(const std::string& name, const std::string& help, const Labels& labels, std::function<double()> read);

    // Every family in name order, each with its HELP and TYPE lines.
    std::string Text() const;

    // The current value of each counter or gauge series of `name` whose
    // labels include every pair of `match`, with its labels.
    std::vector<std::pair<Labels, double>> Values(const std::string& name, const Labels& match = {}) const;
    // Their sum; 0 when there is none.
    double Sum(const std::string& name, const Labels& match = {}) const;

    // What the role last tried towards its peers (a tunnel, a super
    // connection): a failure with its text, or a success. Read by the API
    // mode to tell a role that runs from one whose every attempt fails.
    void NoteFailure(std::string what);
    void NoteSuccess();
    struct Attempts {
        std::string lastFailure;  // empty: none yet
        std::chrono::system_clock::time_point failedAt;
        bool lastFailed = false;  // no success since that failure
    };
    Attempts LastAttempts() const;

private:
    enum class Type { Counter, Gauge, Histogram };
    struct Series {
        Labels labels;
        std::unique_ptr<Counter> counter;
        std::unique_ptr<Histogram> histogram;
        std::function<double()> gauge;
    };
    struct Family {
        Type type;
        std::string help;
        std::vector<Series> series;
    };
    Series& seriesOf(const std::string& name, const std::string& help, Type type, const Labels& labels);

    mutable std::mutex mu_;
    std::map<std::string, Family> families_;
    Attempts attempts_;
};

// The process's build: set once by the program's start, read by every
// role's exposition as tq_build_info.
void SetBuildVersion(std::string version);
std::string BuildInfoText();

// A role's whole answer: its registry, then the build information.
std::string Exposition(const Registry& role);

inline constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4";

// Text-format escapes: a label value escapes backslash, quotation mark and
// newline; a HELP text backslash and newline.
std::string EscapeLabelValue(const std::string& v);
std::string EscapeHelp(const std::string& v);
// Integral values without a fraction, others in their shortest exact form,
// and "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace tq::util::metrics
