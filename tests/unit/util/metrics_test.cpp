#include "util/metrics.h"

#include <gtest/gtest.h>

namespace tq::util::metrics {
namespace {

TEST(MetricsText, EscapesLabelValuesAndHelp) {
    struct Case {
        std::string value, label;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"c:\\dir", "c:\\\\dir"},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.value), c.label) << c.value;
    EXPECT_EQ(EscapeHelp("say \"hi\"\\\n"), "say \"hi\"\\\\\\n");
}

TEST(MetricsText, FormatsValues) {
    EXPECT_EQ(FormatValue(0), "0");
    EXPECT_EQ(FormatValue(12345678901), "12345678901");
    EXPECT_EQ(FormatValue(0.005), "0.005");
    EXPECT_EQ(FormatValue(-2.5), "-2.5");
    EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
    EXPECT_EQ(FormatValue(-1.0 / 0.0), "-Inf");
    EXPECT_EQ(FormatValue(0.0 / 0.0), "NaN");
}

TEST(MetricsText, FamiliesInNameOrderWithTheirSeries) {
    Registry r;
    r.CounterOf("tq_b_total", "Bytes.", {{"direction", "in"}}).Add(3);
    r.CounterOf("tq_b_total", "Bytes.", {{"direction", "in"}}).Add(4);  // the same series
    r.CounterOf("tq_b_total", "Bytes.", {{"direction", "say \"x\"\n"}}).Add();
    r.Gauge("tq_a", "Open.", {}, [] { return 2.0; });
    r.CounterOf("tq_c_total", "No labels.");
    EXPECT_EQ(r.Text(),
              "# HELP tq_a Open.\n"
              "# TYPE tq_a gauge\n"
              "tq_a 2\n"
              "# HELP tq_b_total Bytes.\n"
              "# TYPE tq_b_total counter\n"
              "tq_b_total{direction=\"in\"} 7\n"
              "tq_b_total{direction=\"say \\\"x\\\"\\n\"} 1\n"
              "# HELP tq_c_total No labels.\n"
              "# TYPE tq_c_total counter\n"
              "tq_c_total 0\n");
    EXPECT_THROW(r.Gauge("tq_c_total", "", {}, [] { return 0.0; }), std::logic_error);
}

TEST(MetricsText, GaugeCallbackIsReadAtEveryExpositionAndReplaced) {
    Registry r;
    double open = 1;
    r.Gauge("tq_open", "Open.", {}, [&] { return open; });
    EXPECT_NE(r.Text().find("tq_open 1\n"), std::string::npos);
    open = 5;
    EXPECT_NE(r.Text().find("tq_open 5\n"), std::string::npos);
    r.Gauge("tq_open", "Open.", {}, [] { return 9.0; });
    EXPECT_NE(r.Text().find("tq_open 9\n"), std::string::npos);
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithInf) {
    Registry r;
    auto& h = r.HistogramOf("tq_call_seconds", "Latency.", {{"kind", "token"}}, {0.25, 1});
    // On a bound counts in that bucket; above the last only in "+Inf".
    for (double v : {0.125, 0.25, 0.5, 2.0, 3.0}) h.Observe(v);
    EXPECT_EQ(r.Text(),
              "# HELP tq_call_seconds Latency.\n"
              "# TYPE tq_call_seconds histogram\n"
              "tq_call_seconds_bucket{kind=\"token\",le=\"0.25\"} 2\n"
              "tq_call_seconds_bucket{kind=\"token\",le=\"1\"} 3\n"
              "tq_call_seconds_bucket{kind=\"token\",le=\"+Inf\"} 5\n"
              "tq_call_seconds_sum{kind=\"token\"} 5.875\n"
              "tq_call_seconds_count{kind=\"token\"} 5\n");
    Registry bare;
    bare.HistogramOf("tq_h_seconds", "H.", {}, {1}).Observe(0.5);
    EXPECT_NE(bare.Text().find("tq_h_seconds_bucket{le=\"+Inf\"} 1\ntq_h_seconds_sum 0.5\n"), std::string::npos);
}

TEST(MetricsText, BuildInfoFollowsTheRolesFigures) {
    SetBuildVersion("v1 \"test\"");
    Registry r;
    r.CounterOf("tq_x_total", "X.").Add();
    const std::string text = Exposition(r);
    EXPECT_EQ(text.find("# HELP tq_x_total"), 0u);
    EXPECT_NE(text.find("# TYPE tq_build_info gauge\ntq_build_info{version=\"v1 \\\"test\\\"\",os=\""),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "} 1\n");
}

}  // namespace
}  // namespace tq::util::metrics
