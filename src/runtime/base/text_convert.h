// Conversions between narrow and wide text. File names and other program
// text cross between the two without any code page: a byte widens to one
// unit with sign extension and a unit narrows to its low byte. UTF-8 and the
// numbered code pages are converted where text really is encoded.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"

namespace runtime {

// One unit per byte, sign-extended (0x80-0xFF become 0xFF80-0xFFFF).
void WidenBytes(char16_t* out, const char* bytes, int32_t n);
// The low byte of each unit.
void NarrowUnits(char* out, const char16_t* units, int32_t n);

// 1 below 0x80, 2 for 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx, else 0.
int Utf8SequenceLength(uint8_t lead);
// Decodes the sequence at *cursor and moves past it. Continuation bytes are
// taken as they come (their low six bits). A byte that starts no sequence, a
// sequence cut off by end, or one whose value passes U+10FFFF, decodes as the
// byte itself and moves one byte.
uint32_t Utf8DecodeNext(const char** cursor, const char* end);

// Code points above U+FFFF become surrogate pairs.
WString Utf8ToWide(TextRef bytes);
// The same units written at out, which has room for bytes.length of them
// (no code point takes more units than bytes); returns their count.
int32_t Utf8ToWideInto(TextRef bytes, char16_t* out);
// A surrogate pair becomes one code point; a high surrogate without a low
// one is dropped, a lone low surrogate yields its offset from 0xDC00.
String WideToUtf8(WTextRef units);

// As many bytes (or units) as the input has units (or bytes), zero-filled,
// then converted as far as that room goes; what the conversion leaves
// unfilled stays zero and counts in the length.
String WideToCodePage(WTextRef units, uint32_t codePage);
WString CodePageToWide(TextRef bytes, uint32_t codePage);

}  // namespace runtime
