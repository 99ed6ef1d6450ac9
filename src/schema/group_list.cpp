/*
 * Holds the group ids from a validation answer, converts them to and from JSON, and looks one up.
 */
#include "schema/group_list.h"

#include <algorithm>

#include "schema/json_fold.h"

namespace tq::schema {

// Compares exactly, case included, and walks the list from the front.
bool GroupList::Contains(const std::string& groupId) const {
    return std::find(GroupIds.begin(), GroupIds.end(), groupId) != GroupIds.end();
}

nlohmann::ordered_json GroupList::ToJSON() const {
    nlohmann::ordered_json j;
    j["groupIds"] = GroupIds;
    return j;
}

template <typename J>
GroupList GroupList::FromJSON(const J& j) {
    GroupList g;
    VisitMembers(j, {"groupIds"}, [&](size_t, const auto& v) {
        if (!v.is_array()) return;
        // A repeated "groupIds" array replaces the earlier one. With ["a", 5, "b"] the result is
        // "a", "" and "b", so positions still match the answer.
        g.GroupIds.clear();
        // An element of another type keeps its place as an empty text.
        for (const auto& e : v) ReadText(e, g.GroupIds.emplace_back());
    });
    return g;
}
template GroupList GroupList::FromJSON(const nlohmann::json&);
template GroupList GroupList::FromJSON(const nlohmann::ordered_json&);

GroupList GroupList::Parse(const std::string& body) {
    auto j = ParseJSON(body);
    return j ? FromJSON(*j) : GroupList{};
}

}  // namespace tq::schema
