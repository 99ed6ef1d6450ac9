#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "util/build_settings.h"

namespace tq::util {
namespace {

// Sets one variable for the test and puts the old value back.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(BuildSettings, TunnelReadSizeOnlyGrowsTheStandardOne) {
    struct Case {
        const char* value;
        size_t standard;
        size_t want;
    } cases[] = {
        {nullptr, 128, 128},   {"", 256, 256},         {"16384", 128, 16384}, {"16384", 256, 16384},
        {"64", 128, 128},      {"128", 128, 128},      {"200", 256, 256},     {"1e9", 128, 1 << 20},
        {"1000.5", 128, 128},  {"-4096", 128, 128},    {"lots", 256, 256},    {"4096x", 128, 128},
    };
    for (const auto& c : cases) {
        EnvVar v("TQ_TUNNEL_READ_SIZE", c.value);
        EXPECT_EQ(TunnelReadSize(c.standard), c.want) << (c.value ? c.value : "(unset)") << " / " << c.standard;
    }
}

TEST(BuildSettings, ServiceAnswerCacheIsOffUnlessAPositiveTimeIsGiven) {
    struct Case {
        const char* value;
        int64_t wantMs;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"-3", 0}, {"soon", 0}, {"5", 5000}, {"0.25", 250}};
    for (const auto& c : cases) {
        EnvVar v("TQ_SERVICE_ANSWER_CACHE", c.value);
        EXPECT_EQ(ServiceAnswerCache().count(), c.wantMs) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
}  // namespace tq::util
