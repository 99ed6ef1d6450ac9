// Standard base64 (with padding), the form HTTP basic credentials use.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tq::net {

std::string base64Encode(std::string_view data);
// nullopt unless `text` is valid padded standard base64 (CR and LF ignored).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tq::net
