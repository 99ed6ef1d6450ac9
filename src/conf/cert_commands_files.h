// Reading the files named at the certificate commands' prompts. Main thread.
#pragma once

#include <string>

namespace tq::conf {

// The whole file, its path taken below the working directory; throws.
std::string ReadText(const std::string& path);

}  // namespace tq::conf
