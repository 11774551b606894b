/*
 * Converts text between bytes and 16-bit units in three ways: one for one without decoding,
 * through UTF-8, and through a numbered code page by the platform's converter. The UTF-8
 * conversions that return a string make two passes, one summing the output size in 64 bits and one
 * writing, over the same decoder, which keeps size and text in step. Malformed UTF-8 or surrogates
 * raise no error; they yield substitute values or are dropped.
 */
#include "runtime/base/text_convert.h"

#include <climits>

#include "platform/kernel/code_page.h"

namespace runtime {

namespace {

constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kHighSurrogateLast = 0xDBFF;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kLowSurrogateLast = 0xDFFF;
constexpr uint32_t kFirstAstral = 0x10000;
constexpr uint32_t kLastCodePoint = 0x10FFFF;

int Utf8Length(uint32_t cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp <= 0xFFFF) return 3;
    return 4;
}

// Writes as many bytes as Utf8Length counts and returns the position behind them; WideToUtf8
// relies on the two agreeing. 0x20AC takes three: 0xE2, 0x82, 0xAC.
char* PutUtf8(char* out, uint32_t cp) {
    switch (Utf8Length(cp)) {
        case 1:
            *out++ = static_cast<char>(cp);
            break;
        case 2:
            *out++ = static_cast<char>(0xC0 | cp >> 6);
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
            break;
        case 3:
            *out++ = static_cast<char>(0xE0 | cp >> 12);
            *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
            break;
        default:
            *out++ = static_cast<char>(0xF0 | cp >> 18);
            *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
            break;
    }
    return out;
}

// Walks the units, calling emit with each code point: pairs join, a high
// surrogate without a low one is dropped, a lone low one gives its offset.
template <typename Emit>
void ForEachCodePoint(WTextRef units, Emit emit) {
    uint32_t held = 0;  // high surrogate waiting for its low one, 0 when none
    for (int32_t i = 0; i < units.length; ++i) {
        const uint32_t unit = units.data[i];
        if (unit >= kHighSurrogateFirst && unit <= kHighSurrogateLast) {
            // A second high surrogate in a row replaces the first, which is thereby dropped; so is
            // one still held when the units end.
            held = unit;
            continue;
        }
        if (unit >= kLowSurrogateFirst && unit <= kLowSurrogateLast) {
            const uint32_t offset = unit - kLowSurrogateFirst;
            // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a lone 0xDE00 gives
            // 0x200.
            emit(held ? kFirstAstral + ((held - kHighSurrogateFirst) << 10) + offset : offset);
        } else {
            emit(unit);
        }
        held = 0;
    }
}

}  // namespace

void WidenBytes(char16_t* out, const char* bytes, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        out[i] = static_cast<char16_t>(static_cast<signed char>(bytes[i]));
}

void NarrowUnits(char* out, const char16_t* units, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = static_cast<char>(units[i] & 0xFF);
}

int Utf8SequenceLength(uint8_t lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

uint32_t Utf8DecodeNext(const char** cursor, const char* end) {
    // The lead byte is read without a look at end, so the caller must have at least one byte left.
    // Every path moves the cursor by one byte or more, which is what ends the callers' loops.
    const auto* p = reinterpret_cast<const uint8_t*>(*cursor);
    const int n = Utf8SequenceLength(*p);
    if (n <= 1 || n > end - *cursor) {
        *cursor += 1;
        return *p;
    }
    static constexpr uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // The mask keeps the lead byte's payload bits: 0xE2 0x82 0xAC starts as 2, then becomes 0x82
    // and finally 0x20AC.
    uint32_t cp = p[0] & kLeadMask[n];
    for (int i = 1; i < n; ++i) cp = cp << 6 | (p[i] & 0x3F);
    // Past U+10FFFF no surrogate pair reaches: the lead byte is no start.
    if (cp > kLastCodePoint) {
        *cursor += 1;
        return *p;
    }
    *cursor += n;
    return cp;
}

WString Utf8ToWide(TextRef bytes) {
    const char* end = bytes.data + bytes.length;
    int64_t units = 0;
    for (const char* p = bytes.data; p < end;)
        units += Utf8DecodeNext(&p, end) >= kFirstAstral ? 2 : 1;
    WString result;
    if (units > INT32_MAX) return result;
    char16_t* out = result.Allocate(static_cast<int32_t>(units));
    // The buffer can be smaller than the bytes.length units Utf8ToWideInto asks for; the first
    // pass has counted exactly what it writes.
    if (out != nullptr) Utf8ToWideInto(bytes, out);
    return result;
}

int32_t Utf8ToWideInto(TextRef bytes, char16_t* out) {
    const char* end = bytes.data + bytes.length;
    char16_t* const start = out;
    for (const char* p = bytes.data; p < end;) {
        const uint32_t cp = Utf8DecodeNext(&p, end);
        // 0x1F600 less 0x10000 is 0xF600, whose upper part 0x3D gives 0xD83D. The low ten bits,
        // 0x200, are the same with or without the subtraction and give 0xDE00.
        if (cp >= kFirstAstral) {
            *out++ = static_cast<char16_t>(kHighSurrogateFirst + ((cp - kFirstAstral) >> 10));
            *out++ = static_cast<char16_t>(kLowSurrogateFirst + (cp & 0x3FF));
        } else {
            *out++ = static_cast<char16_t>(cp);
        }
    }
    return static_cast<int32_t>(out - start);
}

String WideToUtf8(WTextRef units) {
    int64_t bytes = 0;
    ForEachCodePoint(units, [&](uint32_t cp) { bytes += Utf8Length(cp); });
    String result;
    if (bytes > INT32_MAX) return result;
    char* out = result.Allocate(static_cast<int32_t>(bytes));
    if (out == nullptr) return result;
    ForEachCodePoint(units, [&](uint32_t cp) { out = PutUtf8(out, cp); });
    return result;
}

String WideToCodePage(WTextRef units, uint32_t codePage) {
    String result;
    char* out = result.Allocate(units.length, 0);
    if (out != nullptr) {
        // The room passed is the allocated length, which bounds the converter; its result is not
        // used, so the string keeps the input's count as its length.
        platform::WideToMultiByte(codePage, units.data, static_cast<size_t>(units.length), out,
                                  static_cast<size_t>(units.length));
    }
    return result;
}

WString CodePageToWide(TextRef bytes, uint32_t codePage) {
    WString result;
    char16_t* out = result.Allocate(bytes.length, 0);
    if (out != nullptr) {
        platform::MultiByteToWide(codePage, bytes.data, static_cast<size_t>(bytes.length), out,
                                  static_cast<size_t>(bytes.length));
    }
    return result;
}

}  // namespace runtime
