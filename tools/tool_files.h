// File reading and writing shared by the data tools.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tools {

// The option every tool takes, anywhere among its arguments: missing
// folders of the output are made instead of failing the run.
inline constexpr const char* kMakeFoldersOption = "--make-folders";

// Takes every kMakeFoldersOption out of argv (*argc shrinks); true when one
// stood there.
bool TakeMakeFoldersOption(int* argc, char** argv);

// The whole file; false when it cannot be opened or read.
bool ReadFile(const std::filesystem::path& path, std::string* bytes);

// True when both paths name one existing file, links followed: a tool
// that wrote its output there would replace its own input.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes the whole file so that a failed run leaves the old one as it was:
// - a regular file or a new name is replaced atomically: the bytes go to a
//   unique temporary file beside it, which is synced and renamed over it
//   (keeping the old file's permissions), and the folder is synced;
// - a symbolic link keeps pointing where it did: the file it leads to is
//   replaced that way, in that file's folder;
// - a device, FIFO or other special file is opened and written in place
//   (a device is not truncated; a FIFO waits for its reader).
// A missing parent folder fails the write unless makeFolders. False on any
// failed step, with *error (when given) naming the step, its path and the
// system's reason.
bool WriteFile(const std::filesystem::path& path, const void* bytes, size_t n,
               std::string* error = nullptr, bool makeFolders = false);

// The output folder of a folder mode, made when missing; as "cp -r" makes
// its target, its own parent must exist unless makeFolders. The folders
// below it mirror the sources': write into them with makeFolders set.
bool MakeOutputFolder(const std::filesystem::path& folder, bool makeFolders, std::string* error);

}  // namespace tools
