// Shared pieces of the files layer's Linux backend.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/files/files.h"

namespace platform::files_internal {

// The system error code for an errno value.
uint32_t ErrorFromErrno(int error);
// Sets the last error from errno; a missing entry whose parent folder is also
// missing reports kErrorPathNotFound instead of kErrorFileNotFound.
void SetErrorFromErrno(int error, const char* path);

// Builds the system path and applies the case-insensitive fall-back; false
// (with the last error set) only when the name cannot be converted. exists
// tells whether the whole path is on the disk.
bool PreparePath(FileName name, char* out, size_t capacity, bool* exists);

// Fixes the spelling of the components of a zero-terminated system path in
// place, as far as they exist without case. True when the whole path exists.
bool ResolveCaseInPlace(char* path);

// Looks a component up without ASCII case in folder (a zero-terminated
// path, "" for the working folder). On success realName gets the entry's
// spelling, which has the same length in bytes. rescan skips the cached
// listing of the folder.
bool FindNameInFolder(const char* folder, const char* name, size_t nameLength, char* realName,
                      bool rescan);

// The descriptor behind a handle (-1 for none), for the mapping.
int FileDescriptorOf(FileHandle file);

uint64_t FileTimeOf(const struct statx_timestamp& time);
// link: the entry itself is a symbolic link (the info being its target's).
uint32_t AttributesOf(const struct statx& info, bool link);
// statx of a path relative to a folder descriptor (AT_FDCWD for none);
// follows links, falling back to the link itself when it dangles. *link
// tells whether the entry is a link.
bool StatEntry(int folder, const char* path, struct statx* info, bool* link);

// True when a regular file carries none of the write bits the system would
// show as writable for its owner: the read-only attribute.
inline bool IsReadOnlyMode(uint32_t mode) {
    return S_ISREG(mode) && (mode & S_IWUSR) == 0;
}

}  // namespace platform::files_internal
