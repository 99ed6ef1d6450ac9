// The passphrase of a private key: the per-user cache file and the prompt.
// Used on the starting thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tq::util {

// Cached passphrase trimmed of spaces, or nullopt when the file cannot be read.
std::optional<std::string> ReadCachedPassphrase();
// Writes the cache with owner-only permission; throws with the reason.
void CachePassphrase(const std::string& passphrase);

// One line from the terminal with echo off (from standard input as it is
// when that is not a terminal), without its line ending. Throws on end of
// input or read failure. `prompt` runs once echo is off, so that nothing
// typed in answer to it is ever echoed.
std::string ReadPassphraseLine(const std::function<void()>& prompt = {});

}  // namespace tq::util
