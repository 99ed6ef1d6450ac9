// White-space trimming as the agent's peers do it. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::util {

// Removes Unicode white space (ASCII space, tab, line ends, and the UTF-8
// encoded spaces such as U+00A0 and U+3000) from both ends.
std::string TrimSpace(std::string_view s);

// Removes only ASCII spaces (' ') from both ends.
std::string TrimBlanks(std::string_view s);

}  // namespace tq::util
