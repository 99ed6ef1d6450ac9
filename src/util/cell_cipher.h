// The cell cipher: AES-128-CBC without padding under the build's cell key,
// a fresh random IV in front of the ciphertext. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::util {

// Hex text (lower case) of IV + ciphertext. Throws std::runtime_error with
// "plaintext is not a multiple of the block size" or the key/random error.
std::string cellEnc(std::string_view plaintext);

// Takes raw IV + ciphertext; returns the plaintext trimmed of white space at
// both ends. Throws "ciphertext too short" or
// "ciphertext is not a multiple of the block size".
std::string cellDec(std::string_view enciphered);

}  // namespace tq::util
