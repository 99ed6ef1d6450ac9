/*
 * Derives form values, cookies and Basic credentials from the text a request holds. Nothing is
 * cached: each call parses again, so a change to the header, body or query shows in the next one.
 * Unusable input is not an error; it is skipped or gives an empty result.
 */
#include "net/http_request.h"

#include <algorithm>
#include <cctype>

#include "util/base64_codec.h"

namespace tq::net {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool validCookieName(std::string_view n) {
    if (n.empty()) return false;
    return std::all_of(n.begin(), n.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // The range leaves out the space, control characters, DEL and bytes above ASCII; the list
        // then bars separators.
        return u > 32 && u < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
}

}  // namespace

Values Request::query() const { return parseQuery(rawQuery); }

Values Request::postForm() const {
    if (method != "POST" && method != "PUT" && method != "PATCH") return {};
    std::string ct = header.get("Content-Type");
    auto semi = ct.find(';');
    // Parameters are cut off before the comparison, so "application/x-www-form-urlencoded;
    // charset=utf-8" still matches. An absent Content-Type reads as "" and gives no values.
    std::string_view media = trim(std::string_view(ct).substr(0, semi));
    if (!equalsIgnoreCase(media, "application/x-www-form-urlencoded")) return {};
    return parseQuery(body);
}

Values Request::form() const {
    Values v = postForm();
    v.append(query());
    return v;
}

std::optional<BasicCredentials> Request::basicAuth() const {
    if (!header.has("Authorization")) return std::nullopt;
    return parseBasicAuth(header.get("Authorization"));
}

std::vector<Cookie> Request::cookies() const {
    std::vector<Cookie> out;
    for (const auto& line : header.values("Cookie")) {
        std::string_view rest = line;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view part = trim(rest.substr(0, semi));
            // `rest` moves on before the checks below, so that a `continue` goes to the next pair
            // instead of meeting the same one again.
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            auto eq = part.find('=');
            if (eq == std::string_view::npos) continue;
            // Only the first '=' splits: "a=b=c" gives the name "a" and the value "b=c".
            std::string_view name = trim(part.substr(0, eq)), value = trim(part.substr(eq + 1));
            // The length test keeps a value that is a single quote character from being taken as a
            // quoted pair.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (!validCookieName(name)) continue;
            Cookie c;
            c.name = name;
            c.value = value;
            out.push_back(std::move(c));
        }
    }
    return out;
}

std::optional<Cookie> Request::cookie(const std::string& name) const {
    for (auto& c : cookies())
        if (c.name == name) return c;
    return std::nullopt;
}

std::optional<BasicCredentials> parseBasicAuth(const std::string& value) {
    constexpr std::string_view kPrefix = "Basic ";
    if (value.size() < kPrefix.size() || !equalsIgnoreCase(std::string_view(value).substr(0, kPrefix.size()), kPrefix))
        return std::nullopt;
    auto decoded = util::base64Decode(std::string_view(value).substr(kPrefix.size()));
    if (!decoded) return std::nullopt;
    // The first colon splits, so "ann:x:y" gives the user "ann" and the password "x:y". A user
    // name containing a colon would therefore not come back whole from basicAuthValue.
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string basicAuthValue(const std::string& user, const std::string& password) {
    return "Basic " + util::base64Encode(user + ":" + password);
}

}  // namespace tq::net
