// Header: HTTP header fields in arrival order, names compared without regard
// to case, a name may repeat. A plain value type: one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::net {

class Header {
public:
    using Field = std::pair<std::string, std::string>;

    // First value of the name, "" when absent.
    std::string get(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const;
    // Whether any field of the name lists `token` (comma-separated, case
    // ignored), as in "Connection: keep-alive, Upgrade".
    bool hasToken(std::string_view name, std::string_view token) const;
    // Replaces every field of the name by one.
    void set(const std::string& name, const std::string& value);
    void add(const std::string& name, const std::string& value);
    void del(std::string_view name);
    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);
// "content-type" -> "Content-Type", as Go writes header names.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace tq::net
