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

// One line of standard input as it comes (echo as the terminal has it),
// without its line ending; read byte by byte like the passphrase, so that
// the two may follow each other. Throws "EOF" at the end of input.
std::string ReadInputLine();

}  // namespace tq::util
