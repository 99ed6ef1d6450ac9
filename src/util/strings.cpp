#include "util/strings.h"

#include <algorithm>

namespace tq::util {

bool StringInSlice(const std::string& s, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

int posString(const std::vector<std::string>& list, const std::string& s) {
    auto b = s.find_first_not_of(' ');
    std::string t = b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(' ') - b + 1);
    auto it = std::find(list.begin(), list.end(), t);
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

}  // namespace tq::util
