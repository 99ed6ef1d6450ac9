/*
 * Supplies the name comparison and the non-throwing parse that the record readers build on.
 */
#include "schema/json_fold.h"

namespace tq::schema {

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, whatever the locale, so bytes of non-ASCII characters must match
        // exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<nlohmann::ordered_json> ParseJSON(const std::string& text) {
    // The `false` turns parse exceptions off; a failure comes back as a discarded value.
    auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

}  // namespace tq::schema
