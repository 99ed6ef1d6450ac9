// Secrets and identifiers: random values from the cryptographic source,
// SHA-256 hex and a comparison that takes the same time wherever two texts
// differ. Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace tq::service {

std::string RandomHex(size_t bytes);  // 2 * bytes lower-case hex digits
std::string Sha256Hex(const std::string& text);
bool SameSecret(const std::string& a, const std::string& b);

}  // namespace tq::service
