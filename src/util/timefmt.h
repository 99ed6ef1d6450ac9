// Time text forms shared with peers. Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tq::util {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 with nanoseconds (trailing zeros dropped) in the local zone;
// nullopt is the zero time and prints "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(std::optional<TimePoint> t);

// Reads the form above (any offset, "Z" or fraction of any length);
// "0001-01-01T00:00:00Z" gives nullopt. Throws std::invalid_argument.
std::optional<TimePoint> ParseRFC3339(const std::string& text);

}  // namespace tq::util
