#include "util/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tq::util {

std::string FormatFloat(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Shortest round-trip digits; exponent form outside [1e-4, 1e21) as Go's %v.
    double a = std::fabs(v);
    auto fmt = (a != 0 && (a < 1e-4 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
    std::string s(buf, end);
    if (fmt == std::chars_format::scientific) {
        // Go writes e+21 / e-05 with at least two exponent digits.
        auto e = s.find('e');
        std::string mant = s.substr(0, e), ex = s.substr(e + 1);
        char sign = '+';
        if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) { sign = ex[0]; ex = ex.substr(1); }
        if (ex.size() < 2) ex = "0" + ex;
        s = mant + "e" + sign + ex;
    }
    return s;
}

}  // namespace tq::util
