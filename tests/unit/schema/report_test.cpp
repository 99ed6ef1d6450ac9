#include "schema/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tq::schema {
namespace {

using namespace std::chrono;

util::TimePoint at(int64_t unixNanos) {
    return util::TimePoint(duration_cast<util::TimePoint::duration>(nanoseconds(unixNanos)));
}

// Zone-dependent forms are checked in fixed zones.
class InZone {
public:
    explicit InZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~InZone() {
        if (saved_.empty()) ::unsetenv("TZ"); else ::setenv("TZ", saved_.c_str(), 1);
        ::tzset();
    }

private:
    std::string saved_;
};

TEST(TimeFormat, RFC3339WithTrimmedNanosecondsInTheLocalZone) {
    const int64_t t = 1700000000LL * 1000000000LL;  // 2023-11-14T22:13:20Z
    const std::tuple<const char*, int64_t, std::string> cases[] = {
        {"UTC", 0, "2023-11-14T22:13:20Z"},
        {"UTC", 120000000, "2023-11-14T22:13:20.12Z"},
        {"UTC", 1, "2023-11-14T22:13:20.000000001Z"},
        {"EST5", 500000000, "2023-11-14T17:13:20.5-05:00"},
        {"IST-5:30", 0, "2023-11-15T03:43:20+05:30"},
    };
    for (const auto& [tz, frac, text] : cases) {
        InZone z(tz);
        EXPECT_EQ(util::FormatRFC3339Nano(at(t + frac)), text) << tz;
        EXPECT_EQ(util::ParseRFC3339(text), at(t + frac)) << text;
    }
    EXPECT_EQ(util::FormatRFC3339Nano(std::nullopt), "0001-01-01T00:00:00Z");
    EXPECT_EQ(util::ParseRFC3339("0001-01-01T00:00:00Z"), std::nullopt);
    EXPECT_THROW(util::ParseRFC3339("2023-11-14 22:13:20"), std::invalid_argument);
}

TEST(Report, JSONFormAndCaseInsensitiveReadBack) {
    InZone z("UTC");
    Report r;
    EXPECT_EQ(r.ToJSON().dump(), R"({"lastUsage":0,"lastReport":"0001-01-01T00:00:00Z"})");
    r.LastUsage += 42;
    r.SetLastReport(at(1700000000LL * 1000000000LL + 5));
    EXPECT_EQ(r.ToJSON().dump(), R"({"lastUsage":42,"lastReport":"2023-11-14T22:13:20.000000005Z"})");

    Report back;
    back.FromJSON(nlohmann::json::parse(R"({"LASTUSAGE":42,"lastreport":"2023-11-14T22:13:20.000000005Z"})"));
    EXPECT_EQ(back.LastUsage.load(), 42);
    EXPECT_EQ(back.LastReport(), r.LastReport());

    r.MarkReported();
    EXPECT_EQ(r.LastUsage.load(), 0);
    EXPECT_TRUE(r.LastReport().has_value());
}

}  // namespace
}  // namespace tq::schema
