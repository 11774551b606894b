// Facts about the program's own loaded image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The address range of the program's read-only data (string constants and
// other initialised data that is never written), as [start, end). False, with
// both bounds 0, when it cannot be found.
bool ProgramReadOnlyData(uintptr_t* start, uintptr_t* end);

// The program file's system path (GetModuleFileName of the program), written
// zero-terminated when it fits in capacity bytes. Returns the length of the
// whole path, 0 when it cannot be read.
size_t ProgramFilePath(char* out, size_t capacity);

}  // namespace platform
