/*
 * Prints clock instants as RFC 3339 text in the local zone and reads such text back. Both
 * directions share the fixed spelling in kZero for an absent time, so nullopt survives a round
 * trip. The parser takes the fixed-width date and time, then a fraction, then the zone.
 */
#include "util/timefmt.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace tq::util {

namespace {
constexpr const char* kZero = "0001-01-01T00:00:00Z";
}

std::string FormatRFC3339Nano(std::optional<TimePoint> t) {
    if (!t) return kZero;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
    long frac = static_cast<long>(ns % 1000000000);
    // Division truncates toward zero, so half a second before 1970 gives 0 and -500000000; this
    // makes it second -1 plus 500000000.
    if (frac < 0) { frac += 1000000000; --secs; }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // A nonzero fraction holds a nonzero digit, so the trimming stops before the point: 120000000
    // gives .12.
    if (frac != 0) {
        char f[16];
        std::snprintf(f, sizeof f, ".%09ld", frac);
        std::string fs = f;
        while (fs.back() == '0') fs.pop_back();
        out += fs;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char z[32];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
    return out + z;
}

std::optional<TimePoint> ParseRFC3339(const std::string& text) {
    if (text == kZero) return std::nullopt;
    int y, mo, d, h, mi, s, n = 0;
    // %n must report 19 characters, which refuses shortened fields such as a one-digit month.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19)
        throw std::invalid_argument("invalid time " + text);
    size_t i = 19;
    long long frac = 0;
    int digits = 0;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
            if (digits < 9) frac = frac * 10 + (text[i] - '0');
        if (digits == 0) throw std::invalid_argument("invalid time " + text);
        // For .5 the single digit is scaled up eight times to 500000000.
        for (int k = std::min(digits, 9); k < 9; ++k) frac *= 10;
    }
    long off = 0;
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        ++i;
    } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
        off = (std::stol(text.substr(i + 1, 2)) * 3600 + std::stol(text.substr(i + 4, 2)) * 60) * (text[i] == '-' ? -1 : 1);
        i += 6;
    }
    if (i != text.size()) throw std::invalid_argument("invalid time " + text);
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, so the offset is subtracted: 12:00+02:00 is 10:00 UTC.
    auto secs = static_cast<long long>(timegm(&tm)) - off;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(secs * 1000000000LL + frac)));
}

}  // namespace tq::util
