// Random identifiers from one process-wide generator seeded with the start
// time; not a cryptographic source. Any thread.
#pragma once

#include <string>

namespace tq::util {

// n characters from a-z A-Z 1-9 0, or from 1-9 0 when digitsOnly.
std::string RandStringRunes(int n, bool digitsOnly = false);

}  // namespace tq::util
