/*
 * Trims white space by comparing raw bytes at either end of the text, without decoding it. The two
 * helpers return the byte length of one space at their end, or 0 when there is none, and TrimSpace
 * cuts until it gets 0. CommaItems relies on TrimSpace for each item.
 */
#include "util/trim.h"

#include <algorithm>
#include <array>

namespace tq::util {
namespace {

constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe3\x80\x80"};

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t spaceAtFront(std::string_view s) {
    if (s.empty()) return 0;
    if (asciiSpace(s.front())) return 1;
    for (auto w : kWideSpaces)
        if (s.substr(0, w.size()) == w) return w.size();
    if (s.substr(0, 3) == "\xe2\x80\xaf" || s.substr(0, 3) == "\xe2\x81\x9f") return 3;
    return 0;
}

size_t spaceAtBack(std::string_view s) {
    if (s.empty()) return 0;
    if (asciiSpace(s.back())) return 1;
    // The size test comes first because the subtraction would wrap for text shorter than the
    // entry, and substr would then throw.
    for (auto w : kWideSpaces)
        if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
    if (s.size() >= 3) {
        auto t = s.substr(s.size() - 3);
        if (t == "\xe2\x80\xaf" || t == "\xe2\x81\x9f") return 3;
    }
    return 0;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
    while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
    while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
    return std::string(s);
}

std::string TrimBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

std::vector<std::string> CommaItems(std::string_view list) {
    std::vector<std::string> out;
    for (size_t from = 0; from <= list.size();) {
        // After the last comma find returns npos; capping it at the list's size moves from past
        // the end and stops the loop. "a, ,b" gives a and b.
        const size_t comma = std::min(list.find(',', from), list.size());
        if (auto item = TrimSpace(list.substr(from, comma - from)); !item.empty()) out.push_back(std::move(item));
        from = comma + 1;
    }
    return out;
}

}  // namespace tq::util
