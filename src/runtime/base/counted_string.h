// The program's text values. `String` holds bytes, `WString` UTF-16 units.
// Both point either at a reference-counted heap buffer (a 32-bit use count
// just before the characters, a zero after them) that copies share, or, for
// text lying in the program's read-only data, straight at that text: such
// literal text is never counted, copied or freed, so constants cost nothing.
// A third kind points at text in an arena (arena.h) that a structure built
// at once holds for its parts: it is not counted either, and it is copied to
// a counted buffer the first time it is shared, moved or edited, so no
// string outside the structure ever points into the arena. A string that
// lies in an arena tells it when it comes to hold a counted text
// (NoteHeapPart).
// `TextRef` and `WTextRef` are borrowed views through which functions take
// text; their shared flag says whether a receiver may share the buffer.
//
// Counts are plain integers: a string's buffer may only be shared by strings
// of one thread. Hand strings to other threads whole, or copy them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/base/arena.h"

namespace runtime {

template <typename Char>
class BasicString;

// ---------------------------------------------------------------------------
// Literal range

extern uintptr_t g_literalStart;
extern uintptr_t g_literalEnd;

// Sets the range from the program's read-only data. Runs by itself before
// other initialisers; until then (or when it fails) every text is copied.
void InitLiteralRange();
void SetLiteralRange(uintptr_t start, uintptr_t end);

// True for text that lies in the program's read-only data (start excluded).
inline bool IsLiteralText(const void* text) {
    const auto p = reinterpret_cast<uintptr_t>(text);
    return g_literalStart < p && p < g_literalEnd;
}

// ---------------------------------------------------------------------------
// Counted blocks: {u32 count; characters; zero terminator}. The functions
// take and return the character pointer, 4 bytes into the block.

// A block for charBytes bytes of characters (plus the terminator room),
// count 1. Null when memory runs out.
void* AllocCountedBlock(size_t charBytes);
// Moves or grows a block to hold charBytes bytes; its characters and count
// are kept. Null (the old block untouched) when memory runs out.
void* ResizeCountedBlock(void* chars, size_t charBytes);
void FreeCountedBlock(const void* chars);
inline uint32_t* CountWordOf(const void* chars) {
    return reinterpret_cast<uint32_t*>(const_cast<char*>(static_cast<const char*>(chars)) - 4);
}

// ---------------------------------------------------------------------------
// Views

template <typename Char>
struct BasicTextRef {
    int32_t length = 0;
    int32_t shared = 0;  // 1: data is a counted buffer a receiver may share
    const Char* data = nullptr;

    constexpr BasicTextRef() = default;
    // Zero-terminated text (null gives the empty view).
    BasicTextRef(const Char* text);
    constexpr BasicTextRef(const Char* text, int32_t n, int32_t isShared = 0)
        : length(n), shared(isShared), data(text) {}
    // Counted text is shared, literal and arena text copied by a receiver.
    BasicTextRef(const BasicString<Char>& text);

    bool IsEmpty() const { return length == 0; }
    Char operator[](int32_t i) const { return data[i]; }
    // First position at or after from holding c; -1 when none.
    int32_t FindChar(Char c, int32_t from = 0) const;
};

using TextRef = BasicTextRef<char>;
using WTextRef = BasicTextRef<char16_t>;

// ---------------------------------------------------------------------------
// Strings

template <typename Char>
class BasicString {
public:
    using Ref = BasicTextRef<Char>;

    BasicString() = default;
    // n = 0 gives the empty string; literal text is aliased, other text copied.
    BasicString(const Char* text, int32_t n);
    // Copies share the buffer (one increment).
    BasicString(const BasicString& other);
    BasicString(BasicString&& other) noexcept;
    BasicString& operator=(const BasicString& other) {
        Assign(other);
        return *this;
    }
    BasicString& operator=(BasicString&& other) noexcept;
    ~BasicString() { Release(); }

    static BasicString FromCString(const Char* text);
    // Shares a shared view's buffer, copies anything else.
    static BasicString FromRef(Ref view);
    static BasicString Concat(Ref a, Ref b);

    void AssignCString(const Char* text);
    void AssignRef(Ref view);
    void Assign(const BasicString& other);
    // Drops this string's reference (freeing the buffer with the last one)
    // and leaves it empty.
    void Release() {
        if (data_ != nullptr) {
            ReleaseBuffer();
            return;
        }
        length_ = 0;
        literal_ = 0;
    }
    void Clear() { Release(); }

    int32_t Length() const { return length_; }
    bool IsEmpty() const { return length_ == 0; }
    bool IsLiteral() const { return literal_ == kLiteralText; }
    bool IsArena() const { return literal_ == kArenaText; }
    // Null when empty. Counted text is zero-terminated; literal text is only
    // when it was aliased up to its terminator.
    const Char* Data() const { return data_; }
    Char operator[](int32_t i) const { return data_[i]; }
    Ref View() const { return Ref(*this); }
    // The count word of a counted buffer; null for empty, literal or arena
    // text.
    uint32_t* CountedBlock() const { return literal_ || !data_ ? nullptr : CountWordOf(data_); }

    // A new private buffer of n characters (undefined contents, zero at n)
    // replaces the value; with fill >= 0 the characters are set to it.
    // Returns the characters, null for n = 0 or when memory runs out.
    Char* Allocate(int32_t n, int fill = -1);
    // Takes over a fresh counted buffer (from AllocCountedBlock) of n characters.
    void Adopt(Char* chars, int32_t n);
    // Points at n characters in an arena, followed by two zero bytes; the
    // arena must outlive the string (n = 0 gives the empty string).
    void AliasArenaText(const Char* chars, int32_t n) {
        Release();
        if (n <= 0) return;
        length_ = n;
        literal_ = kArenaText;
        data_ = const_cast<Char*>(chars);
    }

    // Editing: each edit leaves the string with a private buffer and never
    // changes what other holders see. Positions and counts are clamped to the
    // text. An edit that cannot get memory leaves the string as it was.
    Char* MakeWritable();
    Char* MutableAt(int32_t pos) { return MakeWritable() + pos; }
    void Resize(int32_t n);
    void Erase(int32_t pos, int32_t count);
    void EraseFrom(int32_t pos) { Erase(pos, length_ - pos); }
    void Insert(int32_t pos, Ref text);
    void Replace(int32_t pos, int32_t count, Ref text);
    void Append(const BasicString& other) { AppendText(Ref(other)); }
    void AppendText(Ref text);
    void AppendChar(Char c) { AppendText(Ref(&c, 1)); }

    // Copies; empty when the range passes the end.
    BasicString Substring(int32_t start, int32_t count) const;
    BasicString SubstringFrom(int32_t pos) const;

    // Positions, -1 when absent.
    int32_t FindChar(Char c, int32_t from = 0) const { return Ref(*this).FindChar(c, from); }
    int32_t FindLastChar(Char c) const;
    int32_t Find(Ref text, int32_t from = 0) const;

    // Inline, with the first characters compared before the rest: names
    // are mostly short and mostly differ at once.
    bool Equals(Ref other) const {
        return length_ == other.length &&
               (length_ == 0 ||
                (data_[0] == other.data[0] &&
                 (length_ == 1 || memcmp(data_ + 1, other.data + 1,
                                         static_cast<size_t>(length_ - 1) * sizeof(Char)) == 0)));
    }
    bool IsEqual(Ref other) const { return Equals(other); }
    bool DiffersFrom(Ref other) const { return !Equals(other); }
    bool Differs(Ref other) const { return !Equals(other); }
    // Sorted-table order: the empty string sorts first; otherwise the
    // characters compare (unsigned, stopping at a zero) over other's length.
    bool Less(const BasicString& other) const;
    // This string's length of characters against text, ASCII letters folded;
    // text must hold a zero or at least as many characters.
    bool EqualsNoCase(const Char* text) const;

    // XOR of each character's value rotated left by 6 x (index mod 8); bytes
    // are sign-extended, units not. 0 for the empty text.
    static uint64_t Hash64(Ref text);
    uint64_t Hash64() const { return Hash64(Ref(*this)); }

    // Narrow only.
    // A fresh narrow string of the low byte of every unit.
    static BasicString FromWString(
        const BasicString<char16_t>& wide) requires std::same_as<Char, char>;
    // The bytes of a wide string's buffer, shared (2 x units long).
    void ShareWideBytes(const BasicString<char16_t>& wide) requires std::same_as<Char, char>;
    // Upper-case hexadecimal digits of n bytes.
    static BasicString HexOf(const void* bytes, int32_t n) requires std::same_as<Char, char>;
    void AppendHex(const void* bytes, int32_t n) requires std::same_as<Char, char>;

    // Wide only.
    // One unit per byte, sign-extended (0xE9 becomes 0xFFE9).
    static BasicString FromNarrow(BasicTextRef<char> text) requires std::same_as<Char, char16_t>;
    static BasicString FromText(const char16_t* text) requires std::same_as<Char, char16_t> {
        return FromCString(text);
    }
    // The units of a narrow string's buffer, shared (bytes / 2 units long).
    void ShareNarrowBytes(const BasicString<char>& narrow) requires std::same_as<Char, char16_t>;
    // Each unit equals the byte at its index (bytes sign-extended).
    bool EqualsAscii(const char* bytes) const requires std::same_as<Char, char16_t>;

private:
    template <typename>
    friend class BasicString;

    // Values of literal_.
    static constexpr int32_t kCountedText = 0;
    static constexpr int32_t kLiteralText = 1;
    static constexpr int32_t kArenaText = 2;

    // Arena text to a counted buffer of its own (false, unchanged, when
    // memory runs out).
    bool LeaveArena();

    // Release with text held.
    void ReleaseBuffer();
    void SetCounted(Char* chars, int32_t n) {
        length_ = n;
        literal_ = 0;
        data_ = chars;
        NoteHeapPart(this);
    }
    // Tells an arena that holds this string that it holds a counted text.
    void NoteCounted() {
        if (literal_ == kCountedText && data_ != nullptr) NoteHeapPart(this);
    }
    void ShareForeign(const void* chars, int32_t n, bool literal);
    bool Splice(int32_t pos, int32_t count, Ref text);

    int32_t length_ = 0;
    int32_t literal_ = 0;
    Char* data_ = nullptr;
};

using String = BasicString<char>;
using WString = BasicString<char16_t>;

// The whole comparison: equal lengths and equal characters, letters folded.
bool StringEqualsNoCase(const String& a, const String& b);

inline String ConcatStrings(const String& a, const String& b) {
    return String::Concat(a, b);
}
inline String ConcatRefString(TextRef a, const String& b) {
    return String::Concat(a, b);
}
inline WString ConcatWide(const WString& a, const WString& b) {
    return WString::Concat(a, b);
}

uint64_t RotateLeft64(uint64_t value, unsigned bits);

}  // namespace runtime
