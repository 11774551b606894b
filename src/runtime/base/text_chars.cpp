/*
 * Works on counted runs of bytes or 16-bit units with plain loops and no locale: ASCII case,
 * searches, an ordering compare and blank trimming. The overloads for the two widths hand over to
 * templates, so narrow, wide and mixed calls follow one rule. Nothing is kept between calls;
 * output goes to a caller buffer or comes back as a view into the input.
 */
#include "runtime/base/text_chars.h"

namespace runtime {

namespace {

// Bytes take part in compares as their widened unit.
inline uint32_t CharValue(char c) {
    // The cast through signed char gives the same result whether plain char is signed or not: byte
    // 0xE9 becomes 0xFFE9, so it matches the unit 0xFFE9 and not 0x00E9.
    return static_cast<char16_t>(static_cast<signed char>(c));
}
inline uint32_t CharValue(char16_t c) {
    return c;
}

inline uint32_t FoldValue(uint32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

template <typename A, typename B>
bool EqualsFolded(const A* a, const B* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t x = CharValue(a[i]);
        const uint32_t y = CharValue(b[i]);
        if (x != y && FoldValue(x) != FoldValue(y)) return false;
    }
    return true;
}

// Each element is read before the same index is written, so out may be the text's own buffer. With
// from 'A' and to 'a', 'Q' (81) becomes 81 - 65 + 97 = 113, which is 'q'.
template <typename Char>
int32_t MapCase(Char* out, BasicTextRef<Char> text, Char from, Char to) {
    for (int32_t i = 0; i < text.length; ++i) {
        const Char c = text.data[i];
        out[i] =
            c >= from && c <= static_cast<Char>(from + 25) ? static_cast<Char>(c - from + to) : c;
    }
    return text.length;
}

template <typename Char>
BasicTextRef<Char> Trim(BasicTextRef<Char> text) {
    int32_t begin = 0;
    int32_t end = text.length;
    while (begin < end && text.data[begin] == ' ') ++begin;
    while (end > begin && text.data[end - 1] == ' ') --end;
    // An uncut view goes back as it came, keeping its shared state. A text of blanks only ends
    // with begin == end and gives an empty view.
    if (begin == 0 && end == text.length) return text;
    return BasicTextRef<Char>(text.data + begin, end - begin, 0);
}

}  // namespace

int32_t LowerAsciiInto(char* out, TextRef text) {
    return MapCase(out, text, 'A', 'a');
}
int32_t UpperAsciiInto(char* out, TextRef text) {
    return MapCase(out, text, 'a', 'A');
}
int32_t LowerAsciiInto(char16_t* out, WTextRef text) {
    return MapCase(out, text, u'A', u'a');
}
int32_t UpperAsciiInto(char16_t* out, WTextRef text) {
    return MapCase(out, text, u'a', u'A');
}

bool TextEqualsNoCase(const char* a, const char* b, int32_t n) {
    return EqualsFolded(a, b, n);
}
bool TextEqualsNoCase(const char16_t* a, const char16_t* b, int32_t n) {
    return EqualsFolded(a, b, n);
}
bool TextEqualsNoCase(const char16_t* a, const char* b, int32_t n) {
    return EqualsFolded(a, b, n);
}
bool TextEqualsNoCase(const char* a, const char16_t* b, int32_t n) {
    return EqualsFolded(a, b, n);
}

bool IsAsciiWide(WTextRef text) {
    for (int32_t i = 0; i < text.length; ++i) {
        if (text.data[i] > 127) return false;
    }
    return true;
}

int32_t FindUnit(const char16_t* units, int32_t count, char16_t unit) {
    for (int32_t i = 0; i < count; ++i) {
        if (units[i] == unit) return i;
    }
    return -1;
}

int32_t FindLastUnit(const char16_t* units, int32_t count, char16_t unit) {
    for (int32_t i = count - 1; i >= 0; --i) {
        if (units[i] == unit) return i;
    }
    return -1;
}

// Units are ordered by value, not by code point: the surrogate 0xD83D sorts below 0xFF01 although
// its pair encodes a higher character.
int CompareUnits(const char16_t* a, const char16_t* b, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

int32_t FindInt(const int32_t* values, int32_t count, int32_t value) {
    for (int32_t i = 0; i < count; ++i) {
        if (values[i] == value) return i;
    }
    return -1;
}

TextRef TrimSpaces(TextRef text) {
    return Trim(text);
}
WTextRef TrimSpacesW(WTextRef text) {
    return Trim(text);
}

}  // namespace runtime
