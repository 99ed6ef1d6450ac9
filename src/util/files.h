// Files relative to the working directory. Any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace tq::util {

// The working directory followed by each part, each after a "/".
std::string GetPath(std::initializer_list<std::string> parts = {});
std::string GetPath(const std::vector<std::string>& parts);

// Reads the whole file at path, always taken below the working directory
// (a leading "/" does not make it absolute). Throws std::runtime_error.
std::vector<char> ReadFile(const std::string& path);

// Creates or truncates workdir/name (0644) and writes bytes. Throws.
void SaveToFile(const std::string& name, const std::string& bytes);
// Appends to an existing workdir/name; a missing file fails. Throws.
void AppendToFile(const std::string& name, const std::string& bytes);

}  // namespace tq::util
