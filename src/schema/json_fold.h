// Reading peer JSON the way the agents' records expect: member names match
// without regard to ASCII case, a member of the wrong type leaves its field
// as it was, and text that is not JSON gives no object. Pure functions, any
// thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tq::schema {

bool EqualFold(std::string_view a, std::string_view b);

// The parsed document, members kept in the order of the text; nullopt when
// the text is not JSON at all.
std::optional<nlohmann::ordered_json> ParseJSON(const std::string& text);

// Calls visit(index, value) for every member of `obj` whose name folds to
// names[index], in document order, so a later duplicate wins. Does nothing
// when `obj` is not an object.
template <typename J, typename F>
void VisitMembers(const J& obj, std::initializer_list<std::string_view> names, F&& visit) {
    if (!obj.is_object()) return;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        size_t i = 0;
        for (auto n : names) {
            if (EqualFold(it.key(), n)) {
                visit(i, it.value());
                break;
            }
            ++i;
        }
    }
}

template <typename J>
void ReadText(const J& v, std::string& out) {
    if (v.is_string()) out = v.template get<std::string>();
}

template <typename J>
void ReadInt(const J& v, int64_t& out) {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.template get<uint64_t>() > INT64_MAX))
        out = v.template get<int64_t>();
}

template <typename J>
void ReadBool(const J& v, bool& out) {
    if (v.is_boolean()) out = v.template get<bool>();
}

}  // namespace tq::schema
