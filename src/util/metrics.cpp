/*
 * Keeps named families of labelled counters, gauges and histograms and renders them as Prometheus
 * text. A caller looks a series up under the registry's lock, then updates the returned object
 * through its atomics without it. Reads go the other way: Text and Values take the lock, load the
 * atomics and run the gauge callbacks while still holding it, so a callback must not call into the
 * same registry. The build version lives outside the registries, behind its own mutex, and
 * Exposition appends it to a role's text.
 */
#include "util/metrics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace tq::util::metrics {

// The buckets are sized from the member bounds_, which is declared first and so already filled;
// the parameter has been moved from by then.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size()]) {
    for (size_t i = 0; i < bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
    // Picks the first bound not below v, so a bound includes its own value: with the latency
    // bounds, 0.01 falls in bucket 1 and 0.012 in bucket 2. A value above the last bound, such as
    // 40, enters no bucket and shows only in sum and count.
    const size_t at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
    if (at < bounds_.size()) buckets_[at].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
    Snapshot s;
    uint64_t running = 0;
    // Turns per-bucket counts into running totals: 2, 0, 3 becomes 2, 2, 5. Observe may run
    // meanwhile, so the sum can differ from the buckets by observations in progress.
    for (size_t i = 0; i < bounds_.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        s.cumulative.push_back(running);
    }
    // Read after the buckets, and never below them: "+Inf" stays the largest.
    s.count = std::max(count_.load(std::memory_order_relaxed), running);
    s.sum = sum_.load(std::memory_order_relaxed);
    return s;
}

const std::vector<double>& LatencyBounds() {
    static const std::vector<double> bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
    return bounds;
}

// The caller must hold mu_. The first registration fixes type and help; a later help text is
// ignored. Labels are compared in order, so the same pairs in another order make a second series.
// The returned reference lasts only until the family gains another series, since the vector may
// move its elements.
Registry::Series& Registry::seriesOf(const std::string& name, const std::string& help, Type type,
                                     const Labels& labels) {
    auto [it, made] = families_.try_emplace(name, Family{type, help, {}});
    if (it->second.type != type) throw std::logic_error("metric " + name + " registered with another type");
    for (auto& s : it->second.series)
        if (s.labels == labels) return s;
    return it->second.series.emplace_back(Series{labels, nullptr, nullptr, nullptr});
}

Counter& Registry::CounterOf(const std::string& name, const std::string& help, const Labels& labels) {
    std::lock_guard lk(mu_);
    Series& s = seriesOf(name, help, Type::Counter, labels);
    // The counter has its own heap allocation, so references handed out earlier survive when the
    // series vector grows.
    if (!s.counter) s.counter = std::make_unique<Counter>();
    return *s.counter;
}

Histogram& Registry::HistogramOf(const std::string& name, const std::string& help, const Labels& labels,
                                 const std::vector<double>& bounds) {
    std::lock_guard lk(mu_);
    Series& s = seriesOf(name, help, Type::Histogram, labels);
    // Bounds count only when the series is first made; a later call with others gets the existing
    // histogram.
    if (!s.histogram) s.histogram = std::make_unique<Histogram>(bounds);
    return *s.histogram;
}

void Registry::Gauge(const std::string& name, const std::string& help, const Labels& labels,
                     std::function<double()> read) {
    std::lock_guard lk(mu_);
    // Callbacks run only under the lock, so the old one is not running when it is replaced.
    seriesOf(name, help, Type::Gauge, labels).gauge = std::move(read);
}

std::vector<std::pair<Labels, double>> Registry::Values(const std::string& name, const Labels& match) const {
    std::lock_guard lk(mu_);
    std::vector<std::pair<Labels, double>> out;
    auto it = families_.find(name);
    if (it == families_.end()) return out;
    for (const auto& s : it->second.series) {
        const bool matches = std::all_of(match.begin(), match.end(), [&](const auto& pair) {
            return std::find(s.labels.begin(), s.labels.end(), pair) != s.labels.end();
        });
        if (!matches) continue;
        // Histogram series have neither a counter nor a gauge and are left out.
        if (s.counter) out.emplace_back(s.labels, static_cast<double>(s.counter->Value()));
        else if (s.gauge) out.emplace_back(s.labels, s.gauge());
    }
    return out;
}

double Registry::Sum(const std::string& name, const Labels& match) const {
    double sum = 0;
    // Values takes the lock itself; holding mu_ here would deadlock.
    for (const auto& [labels, v] : Values(name, match)) sum += v;
    return sum;
}

void Registry::NoteFailure(std::string what) {
    std::lock_guard lk(mu_);
    attempts_.lastFailure = std::move(what);
    attempts_.failedAt = std::chrono::system_clock::now();
    attempts_.lastFailed = true;
}

void Registry::NoteSuccess() {
    std::lock_guard lk(mu_);
    // The last failure's text and time stay readable after a success.
    attempts_.lastFailed = false;
}

Registry::Attempts Registry::LastAttempts() const {
    std::lock_guard lk(mu_);
    return attempts_;
}

std::string EscapeLabelValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string EscapeHelp(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string FormatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Below 1e15 a whole double converts to int64_t exactly: 5.0 gives "5", while 0.25 falls
    // through to the last line.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
    return fmt::format("{}", v);
}

namespace {

const char* typeName(int type) {
    // Indexed by Registry::Type, so the order must match that enum.
    static const char* names[] = {"counter", "gauge", "histogram"};
    return names[type];
}

// {a="x",le="0.5"}, or nothing when there are no labels.
std::string labelText(const Labels& labels, const char* le = nullptr, const std::string& leValue = "") {
    if (labels.empty() && !le) return "";
    std::string out = "{";
    for (const auto& [k, v] : labels) {
        if (out.size() > 1) out += ',';
        out += k + "=\"" + EscapeLabelValue(v) + "\"";
    }
    if (le) out += std::string(out.size() > 1 ? "," : "") + le + "=\"" + leValue + "\"";
    return out + "}";
}

std::string& buildVersion() {
    static std::string version = "unknown";
    return version;
}

std::mutex& buildMu() {
    static std::mutex mu;
    return mu;
}

constexpr const char* kOs =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#else
    "unknown";
#endif

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "unknown";
#endif

}  // namespace

std::string Registry::Text() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& [name, f] : families_) {
        out += "# HELP " + name + " " + EscapeHelp(f.help) + "\n";
        out += "# TYPE " + name + " " + typeName(static_cast<int>(f.type)) + "\n";
        for (const auto& s : f.series) {
            if (f.type == Type::Counter) {
                out += name + labelText(s.labels) + " " + FormatValue(static_cast<double>(s.counter->Value())) + "\n";
            } else if (f.type == Type::Gauge) {
                out += name + labelText(s.labels) + " " + FormatValue(s.gauge ? s.gauge() : 0) + "\n";
            } else {
                // One snapshot feeds all the lines, so the "+Inf" bucket and _count agree.
                const auto snap = s.histogram->Read();
                const auto& bounds = s.histogram->Bounds();
                for (size_t i = 0; i < bounds.size(); ++i)
                    out += name + "_bucket" + labelText(s.labels, "le", FormatValue(bounds[i])) + " " +
                           std::to_string(snap.cumulative[i]) + "\n";
                out += name + "_bucket" + labelText(s.labels, "le", "+Inf") + " " + std::to_string(snap.count) + "\n";
                out += name + "_sum" + labelText(s.labels) + " " + FormatValue(snap.sum) + "\n";
                out += name + "_count" + labelText(s.labels) + " " + std::to_string(snap.count) + "\n";
            }
        }
    }
    return out;
}

void SetBuildVersion(std::string version) {
    std::lock_guard lk(buildMu());
    buildVersion() = std::move(version);
}

std::string BuildInfoText() {
    std::string version;
    {
        // Copied under the lock so that the formatting runs without it.
        std::lock_guard lk(buildMu());
        version = buildVersion();
    }
    return std::string("# HELP tq_build_info The program's version, system and architecture.\n") +
           "# TYPE tq_build_info gauge\n" + "tq_build_info" +
           labelText({{"version", version}, {"os", kOs}, {"arch", kArch}}) + " 1\n";
}

std::string Exposition(const Registry& role) { return role.Text() + BuildInfoText(); }

}  // namespace tq::util::metrics
