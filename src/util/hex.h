// Lower-case hex text of bytes. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::util {

std::string HexEncode(std::string_view bytes);

// Throws std::runtime_error "encoding/hex: invalid byte: ..." or
// "encoding/hex: odd length hex string".
std::string HexDecode(std::string_view text);

}  // namespace tq::util
