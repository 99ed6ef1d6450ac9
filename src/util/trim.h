// White-space trimming as the agent's peers do it. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq::util {

// Removes Unicode white space (ASCII space, tab, line ends, and the UTF-8
// encoded spaces such as U+00A0 and U+3000) from both ends.
std::string TrimSpace(std::string_view s);

// The items of a comma-separated list (a port list), each trimmed as by
// TrimSpace; blank items are dropped.
std::vector<std::string> CommaItems(std::string_view list);

// Removes only ASCII spaces (' ') from both ends.
std::string TrimBlanks(std::string_view s);

}  // namespace tq::util
