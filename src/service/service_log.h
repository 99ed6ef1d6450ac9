// The console log of tq-service: one line per event on standard output,
// "tq-service YYYY/MM/DD HH:MM:SS [values]". Any thread; never throws.
#pragma once

#include <string>

#include "util/gofmt.h"

namespace tq::service {

void LogText(const std::string& line) noexcept;

template <typename... A>
void Log(const A&... args) noexcept {
    try {
        LogText(util::JoinValues(args...));
    } catch (...) {
    }
}

}  // namespace tq::service
