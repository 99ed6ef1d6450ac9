// Query strings and form bodies: Values (a key may repeat, order kept) and
// the escaping rules of URL queries and paths. Value types / pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::net {

class Values {
public:
    // First value of the key, "" when absent.
    std::string get(std::string_view key) const;
    std::vector<std::string> all(std::string_view key) const;
    bool has(std::string_view key) const;
    void add(const std::string& key, const std::string& value);
    void set(const std::string& key, const std::string& value);
    void del(std::string_view key);
    // Appends every pair of `other` after the own ones.
    void append(const Values& other);
    // "a=1&b=2": keys in ascending order, values of one key in their order.
    std::string encode() const;
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
    bool empty() const { return pairs_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=2" ('+' is a space). Pairs with a bad escape are skipped;
// `ok`, when given, turns false if any were.
Values parseQuery(std::string_view query, bool* ok = nullptr);

std::string queryEscape(std::string_view s);  // space -> '+'
std::string pathEscape(std::string_view s);   // one segment: space -> "%20", '/' escaped
// A whole URL path: '/', ':', '@' and "$&+,;=" stay as they are.
std::string escapeUrlPath(std::string_view s);
// nullopt on a malformed escape. `plusIsSpace` for query texts.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);

}  // namespace tq::net
