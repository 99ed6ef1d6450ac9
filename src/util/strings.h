// List look-ups. Pure functions, any thread.
#pragma once

#include <string>
#include <vector>

namespace tq::util {

// True when an entry equals s exactly.
bool StringInSlice(const std::string& s, const std::vector<std::string>& list);
// Index of the first entry equal to s with spaces trimmed from s's ends, or -1.
int posString(const std::vector<std::string>& list, const std::string& s);

}  // namespace tq::util
