// The log lines a role writes while it is fired, for tests that check what
// its stop left behind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/log.h"

namespace tq::core::test {

inline std::string LogOfFire(const char* mode, const std::function<void()>& fire) {
    util::Init(mode, "00", false);
    ::testing::internal::CaptureStdout();
    fire();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace tq::core::test
