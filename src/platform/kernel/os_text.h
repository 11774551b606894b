// Text crossing the operating-system boundary. The engine speaks UTF-16 for
// names (as the data and scripts do); Linux speaks bytes, normally UTF-8.
// Bytes that are not valid UTF-8 map to the units 0xFF80-0xFFFF and those
// units map back to the raw bytes, so every name round-trips both ways.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

constexpr char16_t kRawByteUnitBase = 0xFF00;  // raw byte b (>= 0x80) <-> unit 0xFF00 + b

// Each converter writes at most capacity units or bytes including the
// terminating zero and returns the length the whole result needs (without
// the terminator); the output is complete when that is below capacity.
size_t OsToUtf16(const char* bytes, size_t length, char16_t* out, size_t capacity);
size_t Utf16ToOs(const char16_t* units, size_t length, char* out, size_t capacity);

// The process's command line as one UTF-16 text, rebuilt from argv with the
// quoting the Microsoft C runtime's splitter undoes. Set once by main.
void SetProcessArguments(int argc, char** argv);
const char16_t* GetCommandLineW();

}  // namespace platform
