// Media types of answers: by file extension, or guessed from the first bytes
// of a body that came without one. Pure functions; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tq::net {

// "" for an unknown extension.
std::string contentTypeByExtension(const std::string& path);
std::string sniffContentType(std::string_view body);
// "Sun, 20 Dec 2026 03:00:00 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace tq::net
