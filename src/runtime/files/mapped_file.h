// A whole file mapped into memory, read-only or copy-on-write (changes stay
// in the process). Users read their data in place while the view is mapped.
#pragma once

#include <cstdint>

#include "platform/files/files.h"

namespace runtime {

class Path;

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // False only when the file cannot be opened (an empty file opens without
    // a mapping, and Map then gives null).
    bool Open(const Path& path, bool copyOnWrite);
    // The view (the one already mapped, if any); null without a mapping.
    // When the address space is exhausted, an error line goes to the log and
    // the access-violation exception is raised.
    void* Map();
    void Unmap();
    // False without a mapping.
    bool Close();

    platform::MappingHandle mapping = nullptr;
    void* view = nullptr;
    // Left alone by the mapping code; for the users' own bookkeeping.
    uintptr_t userWords[2] = {};
    uint32_t fileSize = 0;  // low 32 bits of the size
    bool writable = false;
};

}  // namespace runtime
