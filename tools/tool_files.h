// File reading and writing shared by the data tools.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tools {

// The whole file; false when it cannot be opened or read.
bool ReadFile(const std::filesystem::path& path, std::string* bytes);

// True when both paths name one existing file, links followed: a tool
// that wrote its output there would replace its own input.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes beside the target and renames over it, so a failed run never
// leaves a cut file behind; missing parent folders are made.
bool WriteFile(const std::filesystem::path& path, const void* bytes, size_t n);

}  // namespace tools
