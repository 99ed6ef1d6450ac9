/*
 * Keeps header fields as a flat list in the order they were added and answers each lookup by
 * scanning it. Names are stored as the caller spelt them and matched through equalsIgnoreCase, so
 * differently cased repeats count as the same name.
 */
#include "net/http_header.h"

#include <algorithm>
#include <cctype>

namespace tq::net {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads as many characters from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// `upper` holds at the start and after each '-', so "x-REQUEST-id" becomes "X-Request-Id". A space
// at any position returns the name untouched, even when earlier letters of the copy were already
// changed.
std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (c == ' ') return std::string(name);  // not a token: left as it is
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return out;
}

std::string Header::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (equalsIgnoreCase(k, name)) return v;
    return "";
}

std::vector<std::string> Header::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_)
        if (equalsIgnoreCase(k, name)) out.push_back(v);
    return out;
}

bool Header::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

bool Header::hasToken(std::string_view name, std::string_view token) const {
    for (const auto& [k, v] : fields_) {
        if (!equalsIgnoreCase(k, name)) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view part = rest.substr(0, comma);
            while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
            while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
            if (equalsIgnoreCase(part, token)) return true;
            // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the
            // same text and the loop would not end.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return false;
}

void Header::set(const std::string& name, const std::string& value) {
    // Replacing a field also moves it to the end of the list.
    del(name);
    fields_.emplace_back(name, value);
}

void Header::add(const std::string& name, const std::string& value) { fields_.emplace_back(name, value); }

void Header::del(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

}  // namespace tq::net
