// The answer of a group validation: the groups two agents share. A value
// type: any thread, one writer at a time.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tq::schema {

struct GroupList {
    std::vector<std::string> GroupIds;

    bool Contains(const std::string& groupId) const;

    nlohmann::ordered_json ToJSON() const;  // {"groupIds":[...]}
    template <typename J>
    static GroupList FromJSON(const J& j);
    // A body that is not a JSON object gives an empty list.
    static GroupList Parse(const std::string& body);
};

}  // namespace tq::schema
