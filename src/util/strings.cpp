/*
 * Searches string lists and parses signed 64-bit decimals.
 */
#include "util/strings.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tq::util {

bool StringInSlice(const std::string& s, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

int posString(const std::vector<std::string>& list, const std::string& s) {
    auto b = s.find_first_not_of(' ');
    std::string t = b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(' ') - b + 1);
    auto it = std::find(list.begin(), list.end(), t);
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

int64_t ParseDecimalInt(const std::string& text) {
    auto fail = [&](const char* why) {
        return std::runtime_error("strconv.ParseInt: parsing \"" + text + "\": " + why);
    };
    size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) throw fail("invalid syntax");
    const bool neg = text[0] == '-';
    // The negative side reaches one further, so -9223372036854775808 is accepted while its
    // positive counterpart is not.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t n = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') throw fail("invalid syntax");
        const auto d = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so n never wraps: at n = 922337203685477580 a 7 still fits the
        // positive limit and an 8 does not. The scan goes on after an overflow because a later bad
        // character must win as invalid syntax.
        if (n > (limit - d) / 10) overflow = true;
        else n = n * 10 + d;
    }
    if (overflow) throw fail("value out of range");
    // Negating while unsigned avoids signed overflow for 2^63.
    return neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
}

}  // namespace tq::util
