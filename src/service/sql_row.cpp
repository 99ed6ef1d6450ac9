#include "sql.h"

#include <charconv>

namespace tq::service::sql {

const std::string& Row::Text(size_t i) const {
    if (!cells.at(i)) throw Error("unexpected NULL in column " + std::to_string(i));
    return *cells[i];
}

int64_t Row::Int(size_t i) const {
    const std::string& t = Text(i);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) throw Error("not a whole number in column " + std::to_string(i) + ": " + t);
    return v;
}

}  // namespace tq::service::sql
