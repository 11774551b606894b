// A cursor over text that counts lines, and the conversions of texts to
// numbers that the program's text formats use. Numbers have no exponent, no
// hexadecimal form and no blanks. Nothing here allocates.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"

namespace runtime {

struct TextParser {
    TextRef text;
    int32_t position = 0;  // byte index of the cursor
    int32_t line = 0;      // line feeds passed by the cursor routines

    TextParser() = default;
    explicit TextParser(TextRef source) : text(source) {}

    bool AtEnd() const { return position >= text.length; }

    // Skips blanks and tabs; true when it moved.
    bool SkipBlanks();
    // At least n characters remain and they equal bytes; Match also moves past them.
    bool LookingAt(const char* bytes, int32_t n) const;
    bool Match(const char* bytes, int32_t n);
    // Moves just past the next line feed and counts it; without one the
    // cursor goes to the end and the result is false.
    bool NextLine();
    // Adds the line feeds between the cursor and end to the line count (the
    // cursor stays); true when there were any.
    bool CountLinesTo(int32_t end);
    // Moves to pos, counting the line feeds passed in either direction.
    void SeekTo(int32_t pos);
    // The longest run of A-Z, a-z, '_' and (not first) 0-9; moves past it.
    bool ReadIdentifier(TextRef* out);
    // An optional sign and the digits behind it (32 bits, wrapping); view
    // covers what was read. The cursor stays.
    bool ReadInt(int32_t* value, TextRef* view) const;
    // An optional sign, digits and an optional fraction after '.'. The cursor stays.
    bool ReadNumber(float* value, TextRef* view) const;
};

// Whole-text conversions: the text must be the number and nothing else.
// An empty text, or a value that does not fit, is refused.
bool ParseInt(TextRef text, int32_t* value);
bool ParseInt64(TextRef text, int64_t* value);
// Only the first nine fraction digits count; later ones must still be digits.
bool ParseFloat(TextRef text, float* value);
bool ParseFloatWide(WTextRef text, float* value);
// prefix is set to the longest identifier at the start; true only when that
// is the whole text.
bool IsIdentifierPrefix(TextRef text, TextRef* prefix);

}  // namespace runtime
