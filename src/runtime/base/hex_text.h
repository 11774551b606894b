// Hexadecimal text of bytes and numbers.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"

namespace runtime {

struct HexDigitTables {
    uint8_t value[256];  // 0-15 for 0-9, A-F and a-f; 0 for every other character
    uint8_t flag[256];   // 1 for the same 22 characters
};
// Built at compile time, so they hold before any initialiser runs.
extern const HexDigitTables kHexDigitTables;

inline int HexDigitValue(char c) {
    return kHexDigitTables.value[static_cast<uint8_t>(c)];
}
inline bool IsHexDigit(char c) {
    return kHexDigitTables.flag[static_cast<uint8_t>(c)] != 0;
}

// Two digits per byte, high nibble first.
void HexEncodeInto(char* out, const void* bytes, int32_t n, bool upper);
// n bytes from 2n digits; characters that are no digits count as 0.
void HexDecodeInto(void* out, const char* digits, int32_t n);
// The value of all characters of the text as digits (non-digits count as 0);
// only the last 16 digits survive.
uint64_t ParseHex64(TextRef text);
// Reads the digits at the start of the text; digitsRead covers them.
uint64_t ParseHexPrefix(TextRef text, TextRef* digitsRead);

}  // namespace runtime
