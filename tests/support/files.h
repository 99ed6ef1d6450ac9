// Whole files read and written by tests (bytes as they are).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tq::test {

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace tq::test
