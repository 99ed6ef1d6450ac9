// Standard base64 (with padding): one codec for basic credentials, keys,
// certificates and tokens. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tq::util {

std::string base64Encode(std::string_view data);

// Decodes into `out` (CR and LF skipped, '=' only at the end of the last
// quantum). On malformed text returns the offset of the first illegal input
// byte, counted as peers' decoders count it. `strict` also refuses set bits
// below the last whole byte.
std::optional<size_t> base64DecodeInto(std::string_view text, std::string& out, bool strict);

// nullopt unless `text` is valid strict base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tq::util
