/*
 * Implements narrow and wide strings whose text is either a buffer with a reference count in front
 * of it, program text used in place, or text in an arena. Copying a counted string adds a
 * reference, and copying or moving arena text first gives it a counted buffer. Editing goes
 * through Splice and Resize, which build a new buffer and move it in, so other holders of the old
 * one see no change. Where memory runs out, the editing functions keep the old text and the
 * functions that return a string return an empty one. The literal range has to be set before
 * strings are built from program text.
 */
#include "runtime/base/counted_string.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/program_image.h"
#include "runtime/base/hex_text.h"
#include "runtime/base/text_chars.h"
#include "runtime/base/text_convert.h"

namespace runtime {

// Initialised with constants, so no later start-up initialiser resets what
// InitLiteralRangeAtStartup stores.
uintptr_t g_literalStart = 0;
uintptr_t g_literalEnd = 0;

namespace {

constexpr size_t kCountWordSize = 4;
// Two zero bytes end every block, so that a narrow buffer of even length
// seen as wide units (ShareNarrowBytes) is terminated too.
constexpr size_t kTerminatorSize = 2;

// Right after the start-up heap, before any other initialiser builds a
// string from program text.
[[gnu::constructor(102)]] void InitLiteralRangeAtStartup() {
    InitLiteralRange();
}

// Null counts as empty, and a longer text is cut to INT32_MAX so that the length fits the int32_t
// fields.
template <typename Char>
int32_t TextLength(const Char* text) {
    if (text == nullptr) return 0;
    size_t n = 0;
    if constexpr (sizeof(Char) == 1) {
        n = strlen(text);
    } else {
        while (text[n] != 0) ++n;
    }
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// A fresh counted buffer of n characters, zero at n; null for n <= 0 or when
// memory runs out.
template <typename Char>
Char* NewBuffer(int32_t n) {
    if (n <= 0) return nullptr;
    return static_cast<Char*>(AllocCountedBlock(static_cast<size_t>(n) * sizeof(Char)));
}

// The test lets callers pass a null pointer with a length of 0. The ranges must not overlap.
template <typename Char>
void CopyChars(Char* out, const Char* in, int32_t n) {
    if (n > 0) memcpy(out, in, static_cast<size_t>(n) * sizeof(Char));
}

// Narrow characters compare and hash by their byte value sign-extended,
// units by their value.
inline int64_t SignedValue(char c) {
    return static_cast<signed char>(c);
}
inline int64_t SignedValue(char16_t c) {
    return c;
}
// Less orders by these values, while Hash64 takes the signed ones: byte 0xE9 is 233 here and -23
// there.
inline uint32_t UnsignedValue(char c) {
    return static_cast<uint8_t>(c);
}
inline uint32_t UnsignedValue(char16_t c) {
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Literal range and counted blocks

void InitLiteralRange() {
    uintptr_t start = 0;
    uintptr_t end = 0;
    platform::ProgramReadOnlyData(&start, &end);
    SetLiteralRange(start, end);
}

void SetLiteralRange(uintptr_t start, uintptr_t end) {
    g_literalStart = start;
    g_literalEnd = end;
}

// The returned pointer is to the characters, with the count word just before them. Three narrow
// characters take 4 + 3 + 2 = 9 bytes, three wide ones 4 + 6 + 2 = 12. The count starts at 1,
// which is the caller's reference.
void* AllocCountedBlock(size_t charBytes) {
    auto* block = static_cast<char*>(malloc(kCountWordSize + charBytes + kTerminatorSize));
    if (block == nullptr) return nullptr;
    *reinterpret_cast<uint32_t*>(block) = 1;
    char* chars = block + kCountWordSize;
    memset(chars + charBytes, 0, kTerminatorSize);
    return chars;
}

// The count word moves along with the text. The block may change its address, so no one else may
// hold a reference. On failure null is returned and the old block is still valid and still the
// caller's.
void* ResizeCountedBlock(void* chars, size_t charBytes) {
    if (chars == nullptr) return AllocCountedBlock(charBytes);
    auto* block = static_cast<char*>(
        realloc(CountWordOf(chars), kCountWordSize + charBytes + kTerminatorSize));
    if (block == nullptr) return nullptr;
    char* moved = block + kCountWordSize;
    memset(moved + charBytes, 0, kTerminatorSize);
    return moved;
}

// Frees whatever the count says; ReleaseBuffer calls it once the count has reached 0.
void FreeCountedBlock(const void* chars) {
    if (chars != nullptr) free(CountWordOf(chars));
}

uint64_t RotateLeft64(uint64_t value, unsigned bits) {
    bits &= 63;
    // A rotation by 0 is split off because shifting a 64-bit value by 64 is undefined.
    return bits == 0 ? value : (value << bits) | (value >> (64 - bits));
}

// ---------------------------------------------------------------------------
// Views

template <typename Char>
BasicTextRef<Char>::BasicTextRef(const Char* text) : length(TextLength(text)), data(text) {}

// The shared mark tells FromRef that a count word precedes the data, so that it can add a
// reference instead of copying. Literal and arena text goes unmarked and is copied there. The view
// itself holds no reference, so the string must outlive it.
template <typename Char>
BasicTextRef<Char>::BasicTextRef(const BasicString<Char>& text)
    : length(text.Length()),
      shared(text.IsLiteral() || text.IsArena() ? 0 : 1),
      data(text.Data()) {}

// Searches the whole length and does not stop at a zero character. A negative start counts as 0, a
// start at or past the end finds nothing.
template <typename Char>
int32_t BasicTextRef<Char>::FindChar(Char c, int32_t from) const {
    if (from < 0) from = 0;
    if (length == 0 || from >= length) return -1;
    if constexpr (sizeof(Char) == 1) {
        const void* hit = memchr(data + from, c, static_cast<size_t>(length - from));
        return hit == nullptr ? -1 : static_cast<int32_t>(static_cast<const Char*>(hit) - data);
    } else {
        for (int32_t i = from; i < length; ++i) {
            if (data[i] == c) return i;
        }
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Strings: lifetime

template <typename Char>
BasicString<Char>::BasicString(const Char* text, int32_t n) {
    if (n <= 0 || text == nullptr) return;
    // Program text stays where it is for the whole run, so it needs neither copy nor count. It may
    // be the front part of a longer literal, hence no code may expect a zero at n.
    if (IsLiteralText(text)) {
        length_ = n;
        literal_ = 1;
        data_ = const_cast<Char*>(text);
        return;
    }
    Char* chars = NewBuffer<Char>(n);
    if (chars == nullptr) return;
    CopyChars(chars, text, n);
    SetCounted(chars, n);
}

// Replaces arena text by a counted copy in this same string. The arena's memory is not freed here.
// On failure the string still points into the arena, and the callers must not take that pointer
// over.
template <typename Char>
bool BasicString<Char>::LeaveArena() {
    Char* chars = NewBuffer<Char>(length_);
    if (chars == nullptr) return false;
    CopyChars(chars, data_, length_);
    SetCounted(chars, length_);
    return true;
}

// Arena text is shared by moving the source itself to a counted buffer,
// which the copy then shares: later copies cost a count each. The source is
// a string of the arena's structure, never a constant.
template <typename Char>
BasicString<Char>::BasicString(const BasicString& other) {
    if (other.literal_ == kArenaText && !const_cast<BasicString&>(other).LeaveArena()) return;
    length_ = other.length_;
    literal_ = other.literal_;
    data_ = other.data_;
    // Text without a count word, such as a literal, is shared by pointer alone.
    if (uint32_t* count = CountedBlock()) {
        ++*count;
        NoteHeapPart(this);
    }
}

// A string moved out of an arena's structure may outlive the arena.
template <typename Char>
BasicString<Char>::BasicString(BasicString&& other) noexcept {
    // If the text cannot leave the arena it is dropped from both strings, so that neither keeps a
    // pointer the arena may invalidate.
    if (other.literal_ == kArenaText && !other.LeaveArena()) {
        other.Release();
        return;
    }
    length_ = other.length_;
    literal_ = other.literal_;
    data_ = other.data_;
    // The reference passes to this string with the count unchanged, so the source is cleared
    // without a release.
    other.length_ = 0;
    other.literal_ = 0;
    other.data_ = nullptr;
    NoteCounted();
}

template <typename Char>
BasicString<Char>& BasicString<Char>::operator=(BasicString&& other) noexcept {
    // Moving a string to itself would release the text before taking it.
    if (this != &other) {
        // The old text goes first, so other must not live in memory that this reference keeps
        // alive; Assign makes a copy beforehand for that case.
        Release();
        if (other.literal_ == kArenaText && !other.LeaveArena()) {
            other.Release();
            return *this;
        }
        length_ = other.length_;
        literal_ = other.literal_;
        data_ = other.data_;
        other.length_ = 0;
        other.literal_ = 0;
        other.data_ = nullptr;
        NoteCounted();
    }
    return *this;
}

template <typename Char>
BasicString<Char> BasicString<Char>::FromCString(const Char* text) {
    return BasicString(text, TextLength(text));
}

// A shared view gives a second reference to the same buffer, so its data must be the start of a
// counted buffer, where the count word can be found. Other views are copied, even when they show
// program text.
template <typename Char>
BasicString<Char> BasicString<Char>::FromRef(Ref view) {
    BasicString result;
    if (view.length <= 0 || view.data == nullptr) return result;
    if (view.shared) {
        ++*CountWordOf(view.data);
        result.SetCounted(const_cast<Char*>(view.data), view.length);
        return result;
    }
    Char* chars = NewBuffer<Char>(view.length);
    if (chars == nullptr) return result;
    CopyChars(chars, view.data, view.length);
    result.SetCounted(chars, view.length);
    return result;
}

template <typename Char>
BasicString<Char> BasicString<Char>::Concat(Ref a, Ref b) {
    BasicString result;
    // Added in 64 bits, since two int32_t lengths can exceed INT32_MAX; such a sum gives an empty
    // string.
    const int64_t n = static_cast<int64_t>(a.length) + b.length;
    if (n <= 0 || n > INT32_MAX) return result;
    Char* chars = NewBuffer<Char>(static_cast<int32_t>(n));
    if (chars == nullptr) return result;
    CopyChars(chars, a.data, a.length);
    CopyChars(chars + a.length, b.data, b.length);
    result.SetCounted(chars, static_cast<int32_t>(n));
    return result;
}

// The new string is complete before the old text is released, so text may point into this string.
template <typename Char>
void BasicString<Char>::AssignCString(const Char* text) {
    *this = FromCString(text);
}

// A view of this very string works too: a count of 1 rises to 2 in FromRef and falls back to 1
// when the old reference is released.
template <typename Char>
void BasicString<Char>::AssignRef(Ref view) {
    *this = FromRef(view);
}

template <typename Char>
void BasicString<Char>::Assign(const BasicString& other) {
    // The same text and length means there is nothing to do, which covers assigning a string to
    // itself.
    if (data_ == other.data_ && length_ == other.length_) return;
    // Share before releasing: other may live in memory that our last
    // reference keeps.
    BasicString copy(other);
    *this = static_cast<BasicString&&>(copy);
}

// The count is a plain word, not an atomic one: strings that share a buffer must not be copied or
// released by two threads at once.
template <typename Char>
void BasicString<Char>::ReleaseBuffer() {
    if (uint32_t* count = CountedBlock()) {
        if (--*count == 0) FreeCountedBlock(data_);
    }
    length_ = 0;
    literal_ = 0;
    data_ = nullptr;
}

// Drops the old text before the new buffer is requested, so a failure or n <= 0 leaves the string
// empty and returns null. With a negative fill the characters are uninitialised and the caller has
// to write all n.
template <typename Char>
Char* BasicString<Char>::Allocate(int32_t n, int fill) {
    Release();
    Char* chars = NewBuffer<Char>(n);
    if (chars == nullptr) return nullptr;
    if (fill >= 0) {
        for (int32_t i = 0; i < n; ++i) chars[i] = static_cast<Char>(fill);
    }
    SetCounted(chars, n);
    return chars;
}

// Takes over a block from AllocCountedBlock or ResizeCountedBlock, and frees it when n <= 0. The
// terminator is written at n, so a block made for 100 characters may be adopted with 40. It must
// not be this string's own buffer, which is released first.
template <typename Char>
void BasicString<Char>::Adopt(Char* chars, int32_t n) {
    Release();
    if (chars == nullptr) return;
    if (n <= 0) {
        FreeCountedBlock(chars);
        return;
    }
    *CountWordOf(chars) = 1;
    chars[n] = 0;
    SetCounted(chars, n);
}

// Lets a string of one character width use the buffer of the other. n counts this string's own
// characters; the count word sits just before the text for both widths. The reference is added
// before the old text is released.
template <typename Char>
void BasicString<Char>::ShareForeign(const void* chars, int32_t n, bool literal) {
    BasicString result;
    if (n > 0) {
        result.length_ = n;
        result.literal_ = literal ? 1 : 0;
        result.data_ = static_cast<Char*>(const_cast<void*>(chars));
        if (!literal) ++*CountWordOf(chars);
    }
    *this = static_cast<BasicString&&>(result);
}

// ---------------------------------------------------------------------------
// Strings: editing

template <typename Char>
Char* BasicString<Char>::MakeWritable() {
    if (data_ == nullptr) return nullptr;
    // Only a counted buffer with a single reference may be written in place; anything else is
    // copied, so that other holders and program text stay unchanged.
    if (!literal_ && *CountWordOf(data_) == 1) return data_;
    Char* chars = NewBuffer<Char>(length_);
    if (chars == nullptr) return nullptr;
    CopyChars(chars, data_, length_);
    // Release sets length_ to 0, so the length is saved first.
    const int32_t n = length_;
    Release();
    SetCounted(chars, n);
    return data_;
}

// Replaces count characters at pos by text in a new buffer. The old buffer
// stays referenced until the copy is done, so text may point into it.
template <typename Char>
bool BasicString<Char>::Splice(int32_t pos, int32_t count, Ref text) {
    // Out-of-range arguments are clipped: in a string of 5, position 9 becomes 5 and a count
    // reaching past the end stops there.
    if (pos < 0) pos = 0;
    if (pos > length_) pos = length_;
    if (count < 0) count = 0;
    if (count > length_ - pos) count = length_ - pos;
    // Replacing 3 characters at 1 of "hello" by "a" gives 5 - 3 + 1 = 3: one character before, one
    // new, and 5 - 1 - 3 = 1 after, "hao".
    const int64_t n = static_cast<int64_t>(length_) - count + text.length;
    if (n > INT32_MAX) return false;
    BasicString result;
    // When nothing remains, result stays empty and the assignment below empties this string.
    if (n > 0) {
        Char* chars = NewBuffer<Char>(static_cast<int32_t>(n));
        if (chars == nullptr) return false;
        CopyChars(chars, data_, pos);
        CopyChars(chars + pos, text.data, text.length);
        CopyChars(chars + pos + text.length, data_ + pos + count, length_ - pos - count);
        result.SetCounted(chars, static_cast<int32_t>(n));
    }
    *this = static_cast<BasicString&&>(result);
    return true;
}

// Always moves to a new buffer, so strings sharing the old one keep their length. n <= 0 empties
// the string; if memory runs out the old text and length stay, so callers that need the new size
// must check it.
template <typename Char>
void BasicString<Char>::Resize(int32_t n) {
    BasicString result;
    if (n > 0) {
        Char* chars = NewBuffer<Char>(n);
        if (chars == nullptr) return;
        const int32_t kept = n < length_ ? n : length_;
        CopyChars(chars, data_, kept);
        // The grown part is zeroed rather than left to chance.
        memset(chars + kept, 0, static_cast<size_t>(n - kept) * sizeof(Char));
        result.SetCounted(chars, n);
    }
    *this = static_cast<BasicString&&>(result);
}

// A position outside the text does nothing here, whereas Replace clips it. A count past the end
// erases up to the end.
template <typename Char>
void BasicString<Char>::Erase(int32_t pos, int32_t count) {
    if (pos < 0 || pos >= length_ || count <= 0) return;
    Splice(pos, count, Ref());
}

// A position past the end appends, a negative one inserts at the front, both through the clipping
// in Splice.
template <typename Char>
void BasicString<Char>::Insert(int32_t pos, Ref text) {
    if (text.length <= 0) return;
    Splice(pos, 0, text);
}

// Unlike Insert, an empty text is passed on, since it still removes the count characters.
template <typename Char>
void BasicString<Char>::Replace(int32_t pos, int32_t count, Ref text) {
    Splice(pos, count, text);
}

template <typename Char>
void BasicString<Char>::AppendText(Ref text) {
    if (text.length <= 0) return;
    Splice(length_, 0, text);
}

template <typename Char>
BasicString<Char> BasicString<Char>::Substring(int32_t start, int32_t count) const {
    BasicString result;
    // The range must fit as a whole and is not clipped: 3 characters from 3 of "abcde" give an
    // empty string, as 6 > 5. The sum is 64-bit so that it cannot wrap.
    if (start < 0 || count <= 0 || static_cast<int64_t>(start) + count > length_) return result;
    Char* chars = NewBuffer<Char>(count);
    if (chars == nullptr) return result;
    CopyChars(chars, data_ + start, count);
    result.SetCounted(chars, count);
    return result;
}

// Takes the rest from pos: position 3 of "abcde" gives "de".
template <typename Char>
BasicString<Char> BasicString<Char>::SubstringFrom(int32_t pos) const {
    if (pos < 0 || pos >= length_) return BasicString();
    return Substring(pos, length_ - pos);
}

// ---------------------------------------------------------------------------
// Strings: search and comparison

template <typename Char>
int32_t BasicString<Char>::FindLastChar(Char c) const {
    // Bounded by the length: literal text need not end at it.
    for (int32_t i = length_ - 1; i >= 0; --i) {
        if (data_[i] == c) return i;
    }
    return -1;
}

template <typename Char>
int32_t BasicString<Char>::Find(Ref text, int32_t from) const {
    // An empty string contains nothing, not even an empty text; in other strings an empty text is
    // found at the start position.
    if (length_ == 0) return -1;
    if (from < 0) from = 0;
    if (from > length_ || text.length > length_ - from) return -1;
    if (text.length == 0) return from;
    // The last start at which the text still fits, which keeps memcmp inside the string. For "ab"
    // in "abcab" it is 5 - 2 = 3, and a search from 1 matches right there.
    const int32_t last = length_ - text.length;
    for (int32_t i = FindChar(text.data[0], from); i >= 0 && i <= last;
         i = FindChar(text.data[0], i + 1)) {
        if (memcmp(data_ + i, text.data, static_cast<size_t>(text.length) * sizeof(Char)) == 0) {
            return i;
        }
    }
    return -1;
}

template <typename Char>
bool BasicString<Char>::Less(const BasicString& other) const {
    // Nothing sorts before an empty string, and an empty string sorts before every other.
    if (other.length_ == 0) return false;
    if (length_ == 0) return true;
    // Past this string's length it reads as its terminator, whether or not
    // the (possibly literal) text has one there.
    for (int32_t i = 0; i < other.length_; ++i) {
        // "ab" is less than "abc" because its third character reads as 0.
        const uint32_t a = i < length_ ? UnsignedValue(data_[i]) : 0;
        const uint32_t b = UnsignedValue(other.data_[i]);
        if (a != b) return a < b;
        // Both texts have a zero here, which ends the comparison: what follows an embedded zero
        // does not affect the order.
        if (a == 0) return false;
    }
    return false;
}

// Only this string's length is passed on, so the caller has to compare lengths first, as
// StringEqualsNoCase does.
template <typename Char>
bool BasicString<Char>::EqualsNoCase(const Char* text) const {
    return TextEqualsNoCase(data_, text, length_);
}

// Each character is rotated by 0, 6, up to 42 bits and mixed in by exclusive or: "ab" gives 97 ^
// (98 << 6) = 6369. The rotation repeats every 8 characters, so swapping two characters 8 apart
// leaves the hash the same; equal hashes do not prove equal texts. An empty text hashes to 0.
template <typename Char>
uint64_t BasicString<Char>::Hash64(Ref text) {
    uint64_t hash = 0;
    for (int32_t i = 0; i < text.length; ++i) {
        hash ^= RotateLeft64(static_cast<uint64_t>(SignedValue(text.data[i])), 6 * (i % 8));
    }
    return hash;
}

bool StringEqualsNoCase(const String& a, const String& b) {
    return a.Length() == b.Length() && a.EqualsNoCase(b.Data());
}

// ---------------------------------------------------------------------------
// Narrow and wide

template <typename Char>
BasicString<Char> BasicString<Char>::FromWString(
    const BasicString<char16_t>& wide) requires std::same_as<Char, char> {
    BasicString result;
    if (char* chars = result.Allocate(wide.Length()))
        NarrowUnits(chars, wide.Data(), wide.Length());
    return result;
}

// The units are seen as bytes in the same buffer: 3 units become 6 characters, with one more
// reference for counted text. Arena text has to be copied instead, as it may not outlive the
// arena.
template <typename Char>
void BasicString<Char>::ShareWideBytes(
    const BasicString<char16_t>& wide) requires std::same_as<Char, char> {
    if (wide.IsArena()) {
        if (char* chars = Allocate(wide.Length() * 2))
            memcpy(chars, wide.Data(), static_cast<size_t>(wide.Length()) * 2);
        return;
    }
    ShareForeign(wide.Data(), wide.Length() * 2, wide.IsLiteral());
}

template <typename Char>
BasicString<Char> BasicString<Char>::HexOf(const void* bytes,
                                           int32_t n) requires std::same_as<Char, char> {
    BasicString result;
    if (n > 0 && n <= INT32_MAX / 2) {
        if (char* chars = result.Allocate(n * 2)) HexEncodeInto(chars, bytes, n, true);
    }
    return result;
}

// If the digits cannot be allocated they are empty, and AppendText then leaves this string as it
// was.
template <typename Char>
void BasicString<Char>::AppendHex(const void* bytes, int32_t n) requires std::same_as<Char, char> {
    if (n <= 0 || n > INT32_MAX / 2) return;
    const String digits = HexOf(bytes, n);
    AppendText(Ref(digits.Data(), digits.Length()));
}

template <typename Char>
BasicString<Char> BasicString<Char>::FromNarrow(
    BasicTextRef<char> text) requires std::same_as<Char, char16_t> {
    BasicString result;
    if (char16_t* units = result.Allocate(text.length)) WidenBytes(units, text.data, text.length);
    return result;
}

// Two bytes make one unit and an odd last byte is left out: 7 bytes give 3 units. Counted text
// starts 4 bytes into a malloc block and is always aligned, so only literals need the address
// test.
template <typename Char>
void BasicString<Char>::ShareNarrowBytes(
    const BasicString<char>& narrow) requires std::same_as<Char, char16_t> {
    const int32_t units = narrow.Length() / 2;
    if (narrow.IsArena() ||
        (narrow.IsLiteral() && reinterpret_cast<uintptr_t>(narrow.Data()) % alignof(char16_t))) {
        // Units cannot be read in place from an odd address, nor shared
        // from an arena.
        BasicString copy;
        if (char16_t* chars = copy.Allocate(units)) {
            memcpy(chars, narrow.Data(), static_cast<size_t>(units) * 2);
        }
        *this = static_cast<BasicString&&>(copy);
        return;
    }
    ShareForeign(narrow.Data(), units, narrow.IsLiteral());
}

// Compares as many bytes as this string has units and does not look for the end of bytes: "ab"
// equals "abc", and an empty string equals everything. Bytes are sign-extended, so 0xE9 matches
// the unit 0xFFE9.
template <typename Char>
bool BasicString<Char>::EqualsAscii(const char* bytes) const requires std::same_as<Char, char16_t> {
    for (int32_t i = 0; i < length_; ++i) {
        if (data_[i] != static_cast<char16_t>(static_cast<signed char>(bytes[i]))) return false;
    }
    return true;
}

// The template bodies are in this source file, so other sources can link only to the character
// types instantiated here.
template struct BasicTextRef<char>;
template struct BasicTextRef<char16_t>;
template class BasicString<char>;
template class BasicString<char16_t>;

}  // namespace runtime
