#include "util/base64.h"

#include <stdexcept>

#include "util/base64_codec.h"

namespace tq::util {

std::string Base64Encode(std::string_view bytes) { return base64Encode(bytes); }

// Not strict about the bits below the last byte, as peers' decoders are not.
std::string Base64Decode(std::string_view text) {
    std::string out;
    if (auto bad = base64DecodeInto(text, out, false))
        throw std::runtime_error("illegal base64 data at input byte " + std::to_string(*bad));
    return out;
}

}  // namespace tq::util
