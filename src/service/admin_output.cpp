/*
 * Converts between Unix seconds and UTC text, and writes rows of cells as a padded table or as
 * CSV. Both printers take a header and rows of the same column order and write straight to the
 * stream. Joined and TimeOrDash make the cell text for lists and optional times.
 */
#include "admin_output.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "util/timefmt.h"

namespace tq::service::admin {

std::string UtcText(int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // gmtime_r fills the local tm, so concurrent callers share no buffer. 86400 becomes
    // 1970-01-02T00:00:00Z.
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

int64_t ParseTime(const std::string& text) {
    std::optional<std::chrono::system_clock::time_point> t;
    try {
        // A parser that throws and one that returns nothing end alike below, in the one exception
        // type callers have to handle.
        t = util::ParseRFC3339(text);
    } catch (const std::exception&) {
    }
    if (!t) throw std::invalid_argument("not an RFC 3339 time: " + text);
    return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

void PrintTable(std::ostream& out, const Cells& header, const std::vector<Cells>& rows) {
    std::vector<size_t> width(header.size());
    auto measure = [&](const Cells& r) {
        for (size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
    };
    // Widths must be known before the first line is written, hence two passes. They exist for the
    // header's columns, so a row should have no more cells than the header.
    measure(header);
    for (const auto& r : rows) measure(r);
    auto line = [&](const Cells& r) {
        std::string text;
        for (size_t i = 0; i < r.size(); ++i) {
            text += r[i];
            // The last cell gets no padding. With a widest cell of 4, "ID" is followed by 4 - 2 +
            // 2 = 4 spaces.
            if (i + 1 < r.size()) text += std::string(width[i] - r[i].size() + 2, ' ');
        }
        out << text << "\n";
    };
    line(header);
    for (const auto& r : rows) line(r);
}

void PrintCsv(std::ostream& out, const Cells& header, const std::vector<Cells>& rows) {
    auto line = [&](const Cells& r) {
        for (size_t i = 0; i < r.size(); ++i) {
            const std::string& c = r[i];
            if (c.find_first_of(",\"\r\n") == std::string::npos) {
                out << c;
            } else {
                out << '"';
                // A quote inside a quoted cell is doubled: a"b is written as "a""b".
                for (char ch : c) out << (ch == '"' ? "\"\"" : std::string(1, ch));
                out << '"';
            }
            out << (i + 1 < r.size() ? "," : "\r\n");
        }
    };
    line(header);
    for (const auto& r : rows) line(r);
}

std::string Joined(const std::vector<std::string>& items) {
    if (items.empty()) return "-";
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

std::string TimeOrDash(const std::optional<int64_t>& t) { return t ? UtcText(*t) : "-"; }

}  // namespace tq::service::admin
