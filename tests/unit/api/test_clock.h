// A clock for the provider's parts that only the test moves.
#pragma once

#include "api/oauth2_codes.h"

namespace tq::test {

struct TestClock {
    api::Clock::time_point t = api::Clock::now();
    api::NowFn fn() {
        return [this] { return t; };
    }
};

}  // namespace tq::test
