// Reading the files named at the certificate commands' prompts. Main thread.
#pragma once

#include <cstddef>
#include <string>

namespace tq::conf {

// Certificates, keys and requests are a few kilobytes; a prompt's file is
// read up to this bound, so a path to an endless file fails at once.
inline constexpr size_t kMaxPromptFile = 1 << 20;

// The file a path typed at a prompt names: an absolute path as typed, "~"
// or "~/..." below the home folder, anything else below the working
// directory.
std::string PromptPath(const std::string& answer);

// The whole file PromptPath(answer) names. Throws with the path: the open
// or read error, "... is a directory, not a file." and "... is larger than
// 1048576 bytes ...".
std::string ReadText(const std::string& answer);

}  // namespace tq::conf
