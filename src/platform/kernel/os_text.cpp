/*
 * Converts names between the system's bytes and UTF-16, and builds the process's command line from
 * argv. Both converters push their output through a small writer that counts everything but stores
 * only what fits, so a call with capacity 0 measures and a second call fills. SetProcessArguments
 * works this way: it measures the text, allocates it, builds it again and publishes the pointer
 * that GetCommandLineW returns.
 */
#include "platform/kernel/os_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Raw bytes are at least 0x80, since DecodeUtf8 accepts each lower byte; 0xFF00 to 0xFF7F
// therefore stay ordinary characters.
bool IsRawUnit(char32_t u) {
    return u >= kRawByteUnitBase + 0x80 && u <= 0xFFFF;
}

// Length of the valid UTF-8 sequence at s (1 to 4) and its code point, or 0
// when the bytes there are not one. Encoded surrogates count as invalid.
size_t DecodeUtf8(const unsigned char* s, size_t left, char32_t* cp) {
    const unsigned char b = s[0];
    size_t n;
    char32_t v;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        v = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        v = b & 0x07;
    } else {
        // Continuation bytes (0x80 to 0xBF), the leads 0xC0 and 0xC1, which only overlong forms
        // use, and 0xF5 and above cannot start a sequence.
        return 0;
    }
    // Must come before the loop, which reads up to s[n - 1].
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    static constexpr char32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past Unicode's end and surrogates: E0 80 80 gives 0, below
    // the 0x800 that three bytes must reach.
    if (v < kMinimum[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

class UnitWriter {
public:
    UnitWriter(char16_t* out, size_t capacity) : out_(out), capacity_(capacity) {}
    void Put(char16_t u) {
        // The last place is held back for the zero: with capacity 4, five units store three and
        // count five.
        if (length_ + 1 < capacity_) out_[length_] = u;
        ++length_;
    }
    size_t Finish() {
        if (capacity_ > 0) out_[length_ < capacity_ ? length_ : capacity_ - 1] = 0;
        return length_;
    }

private:
    char16_t* out_;
    size_t capacity_;
    size_t length_ = 0;
};

// The byte counterpart of UnitWriter, with the same counting; a cut may fall inside a UTF-8
// sequence.
class ByteWriter {
public:
    ByteWriter(char* out, size_t capacity) : out_(out), capacity_(capacity) {}
    void Put(unsigned char b) {
        if (length_ + 1 < capacity_) out_[length_] = static_cast<char>(b);
        ++length_;
    }
    size_t Finish() {
        if (capacity_ > 0) out_[length_ < capacity_ ? length_ : capacity_ - 1] = 0;
        return length_;
    }

private:
    char* out_;
    size_t capacity_;
    size_t length_ = 0;
};

}  // namespace

size_t OsToUtf16(const char* bytes, size_t length, char16_t* out, size_t capacity) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    UnitWriter w(out, capacity);
    size_t i = 0;
    while (i < length) {
        char32_t cp;
        size_t n = DecodeUtf8(s + i, length - i, &cp);
        // A valid sequence that decodes into the raw-byte units would come
        // back as single bytes: keep its bytes raw instead.
        if (n == 0 || IsRawUnit(cp)) {
            // U+FF80 arrives as EF BE 80 and leaves as the units 0xFFEF, 0xFFBE and 0xFF80. Where
            // no sequence is valid, one byte is given up and decoding resumes at the next.
            const size_t count = n == 0 ? 1 : n;
            for (size_t k = 0; k < count; ++k)
                w.Put(static_cast<char16_t>(kRawByteUnitBase + s[i + k]));
            i += count;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose high and low ten bits make the pair 0xD83D 0xDE00.
            cp -= 0x10000;
            w.Put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            w.Put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            w.Put(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return w.Finish();
}

size_t Utf16ToOs(const char16_t* units, size_t length, char* out, size_t capacity) {
    ByteWriter w(out, capacity);
    for (size_t i = 0; i < length; ++i) {
        char32_t cp = units[i];
        if (IsRawUnit(cp)) {
            w.Put(static_cast<unsigned char>(cp - kRawByteUnitBase));
            continue;
        }
        // The bound on i + 1 keeps a high surrogate at the end from reading past the text; the
        // pair 0xD83D 0xDE00 gives 0x1F600 back.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        // A lone surrogate is written in the 3-byte form; it does not come back
        // as the same unit, but no name the system reads has one.
        if (cp < 0x80) {
            w.Put(static_cast<unsigned char>(cp));
        } else if (cp < 0x800) {
            w.Put(static_cast<unsigned char>(0xC0 | (cp >> 6)));
            w.Put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            w.Put(static_cast<unsigned char>(0xE0 | (cp >> 12)));
            w.Put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            w.Put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else {
            w.Put(static_cast<unsigned char>(0xF0 | (cp >> 18)));
            w.Put(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
            w.Put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            w.Put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        }
    }
    return w.Finish();
}

namespace {

char16_t* g_commandLine = nullptr;
const char16_t kEmptyCommandLine[1] = {0};

// Appends one argument quoted so that the Microsoft splitting rules give it
// back unchanged: 2n backslashes before a quote and an escaped quote.
void AppendQuotedArgument(UnitWriter& w, const char16_t* arg, size_t length) {
    // An empty argument needs quotes, or it would vanish from the line.
    bool needsQuotes = length == 0;
    for (size_t i = 0; i < length; ++i)
        if (arg[i] == u' ' || arg[i] == u'\t' || arg[i] == u'"') needsQuotes = true;
    if (!needsQuotes) {
        for (size_t i = 0; i < length; ++i) w.Put(arg[i]);
        return;
    }
    w.Put(u'"');
    size_t backslashes = 0;
    for (size_t i = 0; i < length; ++i) {
        if (arg[i] == u'\\') {
            ++backslashes;
            continue;
        }
        // The argument a\"b has one backslash before its quote, so 1 * 2 + 1 = 3 are written;
        // backslashes before another character keep their number.
        const size_t repeat = arg[i] == u'"' ? backslashes * 2 + 1 : backslashes;
        for (size_t k = 0; k < repeat; ++k) w.Put(u'\\');
        w.Put(arg[i]);
        backslashes = 0;
    }
    // These stand before the closing quote and are doubled so that it still closes the argument.
    for (size_t k = 0; k < backslashes * 2; ++k) w.Put(u'\\');
    w.Put(u'"');
}

// scratch must hold the longest argument and its zero, since the copies below run to the full
// length n.
size_t BuildCommandLine(int argc, char** argv, char16_t* out, size_t capacity, char16_t* scratch,
                        size_t scratchCapacity) {
    UnitWriter w(out, capacity);
    for (int a = 0; a < argc; ++a) {
        const size_t n = OsToUtf16(argv[a], strlen(argv[a]), scratch, scratchCapacity);
        if (a > 0) w.Put(u' ');
        if (a == 0) {
            // The program name ends at the next quote and knows no escapes.
            w.Put(u'"');
            for (size_t i = 0; i < n; ++i)
                if (scratch[i] != u'"') w.Put(scratch[i]);
            w.Put(u'"');
        } else {
            AppendQuotedArgument(w, scratch, n);
        }
    }
    return w.Finish();
}

}  // namespace

void SetProcessArguments(int argc, char** argv) {
    size_t longest = 0;
    for (int a = 0; a < argc; ++a) longest = std::max(longest, strlen(argv[a]));
    // A byte becomes at most one unit.
    const size_t scratchCapacity = longest + 1;
    auto* scratch = static_cast<char16_t*>(malloc(scratchCapacity * sizeof(char16_t)));
    if (scratch == nullptr) return;
    const size_t needed = BuildCommandLine(argc, argv, nullptr, 0, scratch, scratchCapacity) + 1;
    auto* text = static_cast<char16_t*>(malloc(needed * sizeof(char16_t)));
    if (text != nullptr) {
        BuildCommandLine(argc, argv, text, needed, scratch, scratchCapacity);
        // Freed only once the new text is complete, so a failed allocation keeps the old line;
        // pointers from earlier GetCommandLineW calls end here.
        free(g_commandLine);
        g_commandLine = text;
    }
    free(scratch);
}

const char16_t* GetCommandLineW() {
    // Not null even before the first successful SetProcessArguments: the text is then empty.
    return g_commandLine != nullptr ? g_commandLine : kEmptyCommandLine;
}

}  // namespace platform
