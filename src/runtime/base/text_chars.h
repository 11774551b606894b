// Character-level helpers that go with the strings: ASCII case, compares
// with letters folded, 16-bit unit arrays and blank trimming.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"

namespace runtime {

// Copy text into out with A-Z lowered (or a-z raised), other characters as
// they are; out needs text.length characters. Return the count.
int32_t LowerAsciiInto(char* out, TextRef text);
int32_t UpperAsciiInto(char* out, TextRef text);
int32_t LowerAsciiInto(char16_t* out, WTextRef text);
int32_t UpperAsciiInto(char16_t* out, WTextRef text);

// n characters of a and b equal with A-Z and a-z folded; the compare stops
// at the first difference. A unit and a byte compare as the byte widened.
bool TextEqualsNoCase(const char* a, const char* b, int32_t n);
bool TextEqualsNoCase(const char16_t* a, const char16_t* b, int32_t n);
bool TextEqualsNoCase(const char16_t* a, const char* b, int32_t n);
bool TextEqualsNoCase(const char* a, const char16_t* b, int32_t n);

// Every unit is 127 or below (true when empty).
bool IsAsciiWide(WTextRef text);

// 16-bit unit arrays: first and last index of a unit (-1 when absent) and an
// unsigned compare of count units (-1, 0, 1).
int32_t FindUnit(const char16_t* units, int32_t count, char16_t unit);
int32_t FindLastUnit(const char16_t* units, int32_t count, char16_t unit);
int CompareUnits(const char16_t* a, const char16_t* b, int32_t count);
// Index of value among count 32-bit values, -1 when absent.
int32_t FindInt(const int32_t* values, int32_t count, int32_t value);

// The view without leading and trailing spaces (only ' ' counts); when
// anything was cut the result is no longer shared.
TextRef TrimSpaces(TextRef text);
WTextRef TrimSpacesW(WTextRef text);

}  // namespace runtime
