// List look-ups and number texts. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tq::util {

// True when an entry equals s exactly.
bool StringInSlice(const std::string& s, const std::vector<std::string>& list);
// Index of the first entry equal to s with spaces trimmed from s's ends, or -1.
int posString(const std::vector<std::string>& list, const std::string& s);

// A decimal whole number with an optional sign and nothing else around it;
// throws std::runtime_error with the number parser's texts of the agent's
// peers: strconv.ParseInt: parsing "<text>": invalid syntax (value out of range).
int64_t ParseDecimalInt(const std::string& text);

}  // namespace tq::util
