/*
 * Keeps query pairs in a flat list in arrival order, so lookups and removals scan it from the
 * front. Parsing splits the text at '&', unescapes both halves of each part and adds the pair,
 * while encoding groups the pairs by key and escapes them again. A round trip can therefore
 * reorder keys, but not the values within one key.
 */
#include "net/url_values.h"

#include <algorithm>
#include <map>

#include "util/url_escape.h"

namespace tq::net {

using util::UrlEnc;
using util::UrlEscapeError;
using util::urlEscape;
using util::urlUnescape;

std::string Values::get(std::string_view key) const {
    for (const auto& [k, v] : pairs_)
        if (k == key) return v;
    return "";
}

std::vector<std::string> Values::all(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : pairs_)
        if (k == key) out.push_back(v);
    return out;
}

bool Values::has(std::string_view key) const {
    return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void Values::add(const std::string& key, const std::string& value) { pairs_.emplace_back(key, value); }

// Every old pair of the key goes and the new one lands at the end, so the key loses its former
// position.
void Values::set(const std::string& key, const std::string& value) {
    del(key);
    add(key, value);
}

void Values::del(std::string_view key) {
    std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

void Values::append(const Values& other) { pairs_.insert(pairs_.end(), other.pairs_.begin(), other.pairs_.end()); }

std::string Values::encode() const {
    // Holds pointers into pairs_, which stays unchanged here. For example, b=2, a=1, b=1 comes out
    // as "a=1&b=2&b=1".
    std::map<std::string, std::vector<const std::string*>> sorted;
    for (const auto& [k, v] : pairs_) sorted[k].push_back(&v);
    std::string out;
    for (const auto& [k, vs] : sorted) {
        for (const auto* v : vs) {
            if (!out.empty()) out += '&';
            out += queryEscape(k) + "=" + queryEscape(*v);
        }
    }
    return out;
}

Values parseQuery(std::string_view query, bool* ok) {
    Values out;
    if (ok) *ok = true;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.empty()) continue;
        if (part.find(';') != std::string_view::npos) {  // no longer a separator; refused as a whole
            if (ok) *ok = false;
            continue;
        }
        // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c". Without one, substr
        // takes the whole part as key and the value is empty.
        auto eq = part.find('=');
        auto key = unescape(part.substr(0, eq), true);
        auto val = unescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
        if (!key || !val) {
            if (ok) *ok = false;
            continue;
        }
        out.add(*key, *val);
    }
    return out;
}

std::string queryEscape(std::string_view s) { return urlEscape(s, UrlEnc::QueryComponent); }

std::string pathEscape(std::string_view s) { return urlEscape(s, UrlEnc::PathSegment); }

std::string escapeUrlPath(std::string_view s) { return urlEscape(s, UrlEnc::Path); }

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
    try {
        return urlUnescape(s, plusIsSpace ? UrlEnc::QueryComponent : UrlEnc::Path);
    } catch (const UrlEscapeError&) {
        return std::nullopt;
    }
}

}  // namespace tq::net
