/*
 * Moves a cursor through a byte text and turns digits into numbers. The whole-text number parsers
 * refuse leftovers and leave the result alone when they fail, while ReadInt and ReadNumber take
 * the longest prefix at the cursor and leave the move to the caller. The float routines share
 * ScanDecimal and differ in how many fraction digits count. The cursor routines expect position to
 * lie between 0 and text.length.
 */
#include "runtime/base/text_parser.h"

#include <cstring>

namespace runtime {

namespace {

// Fraction digits of ParseFloat beyond this many are checked but ignored.
constexpr int kParseFloatFractionDigits = 9;
// Fraction digits whose power of ten still fits a 64-bit divisor.
constexpr int kReadNumberFractionDigits = 19;

template <typename Char>
bool IsDigit(Char c) {
    return c >= '0' && c <= '9';
}

template <typename Char>
bool IsIdentifierStart(Char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

int32_t IdentifierLength(const char* text, int32_t length) {
    if (length <= 0 || !IsIdentifierStart(text[0])) return 0;
    int32_t n = 1;
    while (n < length && (IsIdentifierStart(text[n]) || IsDigit(text[n]))) ++n;
    return n;
}

int32_t CountLineFeeds(const char* text, int32_t from, int32_t to) {
    int32_t count = 0;
    for (int32_t i = from; i < to; ++i) count += text[i] == '\n';
    return count;
}

// Optional sign and decimal digits only, within [min, max] as magnitudes.
template <typename T>
bool ParseWholeInteger(TextRef text, uint64_t maxPositive, T* value) {
    if (text.length <= 0) return false;
    int32_t i = 0;
    bool negative = false;
    if (text.data[0] == '-' || text.data[0] == '+') {
        negative = text.data[0] == '-';
        i = 1;
    }
    // The negative side reaches one further: for 32 bits, 2147483648 is allowed behind '-', and 0
    // - magnitude in unsigned arithmetic then casts to the lowest value.
    const uint64_t limit = negative ? maxPositive + 1 : maxPositive;
    uint64_t magnitude = 0;
    for (; i < text.length; ++i) {
        if (!IsDigit(text.data[i])) return false;
        const uint64_t digit = static_cast<uint64_t>(text.data[i] - '0');
        // Tested before the multiplication so that nothing overflows: with limit 2147483647 and
        // magnitude 214748364 a 7 passes, as (limit - 7) / 10 is 214748364, while an 8 is refused,
        // as the quotient drops to 214748363.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    *value = static_cast<T>(negative ? 0 - magnitude : magnitude);
    return true;
}

// An optional sign, decimal digits and an optional '.' with more digits,
// from index i; returns the index behind them. The integer part is summed in
// 64 bits (going on in floating point beyond), the first fractionDigits
// fraction digits over a power of ten; later fraction digits are passed over.
template <typename Char>
int32_t ScanDecimal(const Char* text, int32_t i, int32_t length, int fractionDigits,
                    double* value) {
    double sign = 1;
    if (i < length && (text[i] == '-' || text[i] == '+')) {
        if (text[i] == '-') sign = -1;
        ++i;
    }
    uint64_t integer = 0;
    double bigInteger = 0;
    bool big = false;
    for (; i < length && IsDigit(text[i]); ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (!big && integer > (UINT64_MAX - digit) / 10) {
            big = true;
            // The exact sum so far is carried over once; from here on integer stays put and each
            // digit goes into the double, with rounding.
            bigInteger = static_cast<double>(integer);
        }
        if (big) {
            bigInteger = bigInteger * 10 + static_cast<double>(digit);
        } else {
            integer = integer * 10 + digit;
        }
    }
    uint64_t fraction = 0;
    uint64_t divisor = 1;
    if (i < length && text[i] == '.') {
        int digits = 0;
        for (++i; i < length && IsDigit(text[i]); ++i) {
            // Digits past the cap still move i, so the caller sees the number's true end, but they
            // leave fraction and divisor alone, which keeps both within 64 bits.
            if (digits++ < fractionDigits) {
                fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
                divisor *= 10;
            }
        }
    }
    // For "-2.25" this is 25 / 100 + 2, times -1; without a '.' the fraction is 0 / 1.
    const double whole = big ? bigInteger : static_cast<double>(integer);
    *value = (static_cast<double>(fraction) / static_cast<double>(divisor) + whole) * sign;
    return i;
}

template <typename Char>
bool ParseFloatText(const Char* text, int32_t length, float* value) {
    if (length <= 0) return false;
    double parsed;
    // Text behind the number shows as an early stop: "1.5e3" ends the scan at index 3 of 5 and is
    // refused.
    if (ScanDecimal(text, 0, length, kParseFloatFractionDigits, &parsed) != length) return false;
    *value = static_cast<float>(parsed);
    return true;
}

}  // namespace

bool TextParser::SkipBlanks() {
    const int32_t start = position;
    while (position < text.length && (text.data[position] == ' ' || text.data[position] == '\t')) {
        ++position;
    }
    return position != start;
}

bool TextParser::LookingAt(const char* bytes, int32_t n) const {
    return n >= 0 && text.length - position >= n &&
           (n == 0 || memcmp(text.data + position, bytes, static_cast<size_t>(n)) == 0);
}

bool TextParser::Match(const char* bytes, int32_t n) {
    if (!LookingAt(bytes, n)) return false;
    // line is not adjusted here; CountLinesTo, called before the move, can add line feeds within
    // the match.
    position += n;
    return true;
}

bool TextParser::NextLine() {
    const int32_t feed = text.FindChar('\n', position);
    if (feed < 0) {
        if (position < text.length) position = text.length;
        return false;
    }
    position = feed + 1;
    ++line;
    return true;
}

bool TextParser::CountLinesTo(int32_t end) {
    if (end > text.length) end = text.length;
    // An end before the cursor counts nothing. As the cursor stays, a second call over the same
    // stretch adds its feeds again.
    const int32_t count = CountLineFeeds(text.data, position, end);
    line += count;
    return count > 0;
}

void TextParser::SeekTo(int32_t pos) {
    if (pos < 0) pos = 0;
    if (pos > text.length) pos = text.length;
    // Both directions count the half-open stretch between the two positions, so going there and
    // back restores line. In the five bytes a, feed, b, feed, c, moving from 0 to 4 adds 2 and
    // going back to 2 takes 1 off.
    if (pos >= position) {
        line += CountLineFeeds(text.data, position, pos);
    } else {
        line -= CountLineFeeds(text.data, pos, position);
    }
    position = pos;
}

bool TextParser::ReadIdentifier(TextRef* out) {
    const int32_t n = IdentifierLength(text.data + position, text.length - position);
    *out = TextRef(text.data + position, n, 0);
    position += n;
    return n > 0;
}

bool TextParser::ReadInt(int32_t* value, TextRef* view) const {
    int32_t i = position;
    bool negative = false;
    if (i < text.length && (text.data[i] == '-' || text.data[i] == '+')) {
        negative = text.data[i] == '-';
        ++i;
    }
    // Unsigned, so that too many digits wrap in a defined way: 4294967297 reads as 1.
    uint32_t magnitude = 0;
    for (; i < text.length && IsDigit(text.data[i]); ++i) {
        magnitude = magnitude * 10 + static_cast<uint32_t>(text.data[i] - '0');
    }
    *value = static_cast<int32_t>(negative ? 0 - magnitude : magnitude);
    *view = TextRef(text.data + position, i - position, 0);
    return i > position;
}

bool TextParser::ReadNumber(float* value, TextRef* view) const {
    double parsed;
    const int32_t end =
        ScanDecimal(text.data, position, text.length, kReadNumberFractionDigits, &parsed);
    *value = static_cast<float>(parsed);
    *view = TextRef(text.data + position, end - position, 0);
    // With nothing read, value is still set, to 0, and view is empty; otherwise view's length is
    // how far the caller has to move.
    return end > position;
}

bool ParseInt(TextRef text, int32_t* value) {
    return ParseWholeInteger(text, static_cast<uint64_t>(INT32_MAX), value);
}

bool ParseInt64(TextRef text, int64_t* value) {
    return ParseWholeInteger(text, static_cast<uint64_t>(INT64_MAX), value);
}

bool ParseFloat(TextRef text, float* value) {
    return ParseFloatText(text.data, text.length, value);
}

bool ParseFloatWide(WTextRef text, float* value) {
    return ParseFloatText(text.data, text.length, value);
}

bool IsIdentifierPrefix(TextRef text, TextRef* prefix) {
    const int32_t n = IdentifierLength(text.data, text.length);
    *prefix = TextRef(text.data, n, 0);
    // For "ab1-c" the prefix is "ab1" and the result false; an empty text gives an empty prefix
    // and false as well.
    return n > 0 && n == text.length;
}

}  // namespace runtime
