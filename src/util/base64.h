// Standard base64 with padding, with the decoder's failure texts of the
// agent's peers. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::util {

std::string Base64Encode(std::string_view bytes);

// Throws std::runtime_error "illegal base64 data at input byte N". Line feeds
// and carriage returns are skipped, as peers' decoders do.
std::string Base64Decode(std::string_view text);

}  // namespace tq::util
