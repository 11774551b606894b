/*
 * Builds text in one buffer that holds finished output up to a cursor and format text still to be
 * filled behind it. Each Arg call scans from the cursor for the next printf-like field, checks
 * that its kind matches, has MakeRoom open a gap of the exact size and writes the value there. The
 * cursor ends up behind the value, so the next Arg call skips it. An Arg call that fails sets
 * failed_ and leaves text and cursor as they were; setting a new format or length clears that
 * mark. Appended text goes to the end and may itself contain fields.
 */
#include "runtime/base/text_builder.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/base/float_text.h"

namespace runtime {

namespace {

// Format field flags.
constexpr uint32_t kFlagPlus = 0x1;
constexpr uint32_t kFlagSpace = 0x2;
constexpr uint32_t kFlagLeft = 0x4;
constexpr uint32_t kFlagZero = 0x8;
constexpr uint32_t kFlagSigned = 0x40;
constexpr uint32_t kFlagAlternate = 0x80;
// Set by ArgInt64 for '#' with 'o', not by the scanner.
constexpr uint32_t kFlagOctalZero = 0x200;
constexpr uint32_t kFlagWide = 0x800;
constexpr uint32_t kFlagInt64 = 0x8000;

// Growing buffers of at least this many characters grow by half.
constexpr int32_t kGeometricGrowthFrom = 16 * kTextBuilderSlack;
// Largest minimum digit count an integer precision asks for.
constexpr int32_t kMaxIntPrecision = 77;
// A pointer prints at least this many hexadecimal digits.
constexpr int32_t kPointerDigits = 8;
// Widths and precisions stop growing here instead of overflowing.
constexpr int32_t kFieldLimit = (INT32_MAX - 9) / 10;

// The scanner's states and character classes.
enum ScanState : uint8_t {
    kText,
    kPercent,
    kFlags,
    kWidth,
    kDot,
    kPrecision,
    kSize,
    kConversion,
};
// The order matters: a class picks the row of kNextState and a ScanState its column, so neither
// enum can be reordered without the table.
enum CharClass : uint8_t {
    kOther,
    kPercentSign,
    kPoint,
    kStar,
    kDigitZero,
    kDigitOther,
    kFlagChar,
    kSizeChar,
    kConversionChar,
    kClassCount,
};

// Each entry is the next ScanState. "%-08.3d" runs through 1, 2, 2, 3, 4, 5, 7: the 0 is still a
// flag because no width digit came before it, and the 8 starts the width. An entry of 0 inside a
// field abandons the field and returns to plain text.
constexpr uint8_t kNextState[kClassCount][8] = {
    /* other */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* %     */ {1, 0, 0, 0, 0, 0, 0, 1},
    /* .     */ {0, 4, 4, 4, 0, 0, 0, 0},
    /* *     */ {0, 3, 3, 0, 5, 0, 0, 0},
    /* 0     */ {0, 2, 2, 3, 5, 5, 0, 0},
    /* 1-9   */ {0, 3, 3, 3, 5, 5, 0, 0},
    /* flag  */ {0, 2, 2, 0, 0, 0, 0, 0},
    /* size  */ {0, 6, 6, 6, 6, 6, 6, 0},
    /* conv  */ {0, 7, 7, 7, 7, 7, 7, 0},
};

constexpr CharClass ClassOfAscii(char c) {
    switch (c) {
        case '%':
            return kPercentSign;
        case '.':
            return kPoint;
        case '*':
            return kStar;
        case '0':
            return kDigitZero;
        case ' ':
        case '#':
        case '+':
        case '-':
            return kFlagChar;
        case 'F':
        case 'I':
        case 'L':
        case 'N':
        case 'h':
        case 'l':
        case 'w':
            return kSizeChar;
        case 'B':
        case 'C':
        case 'E':
        case 'G':
        case 'S':
        case 'X':
        case 'Z':
        case 'c':
        case 'd':
        case 'e':
        case 'f':
        case 'g':
        case 'i':
        case 'n':
        case 'o':
        case 'p':
        case 's':
        case 'u':
        case 'x':
            return kConversionChar;
        default:
            return c >= '1' && c <= '9' ? kDigitOther : kOther;
    }
}

struct CharClassTable {
    uint8_t of[128];
    constexpr CharClassTable() : of() {
        for (int c = 0; c < 128; ++c) of[c] = ClassOfAscii(static_cast<char>(c));
    }
};
constexpr CharClassTable kCharClasses;

// Characters from 128 up, and negative chars, which become huge as uint32_t, count as plain text
// and never index the table.
inline CharClass ClassOf(uint32_t c) {
    return c < 128 ? static_cast<CharClass>(kCharClasses.of[c]) : kOther;
}

// Digits that could overflow are dropped. Below the limit of 214748363 the result is at most
// 214748362 * 10 + 9 = 2147483629, which still fits.
int32_t ExtendField(int32_t field, uint32_t digit) {
    return field >= kFieldLimit ? field : field * 10 + static_cast<int32_t>(digit - '0');
}

template <typename Char, typename Src>
void CopyText(Char* out, const Src* in, int32_t n) {
    if constexpr (sizeof(Char) == sizeof(Src)) {
        // The check on n keeps a null source of an empty text away from memmove, which also allows
        // source and output to overlap.
        if (n > 0) memmove(out, in, static_cast<size_t>(n) * sizeof(Char));
    } else {
        // Bytes widen with sign extension.
        for (int32_t i = 0; i < n; ++i) out[i] = static_cast<Char>(static_cast<signed char>(in[i]));
    }
}

// Digits of value from the last, backwards from end, at least minDigits of
// them; returns the first. A constant radix keeps the divisions cheap.
template <unsigned kRadix>
char* PutDigits(char* end, uint64_t value, int32_t minDigits, const char* letters) {
    // Value 7 with three digits gives 007; value 0 with a minimum of 0 gives no character at all.
    // The caller provides room before end for the value's digits or minDigits, whichever is more.
    char* first = end;
    for (; value != 0 || end - first < minDigits; value /= kRadix)
        *--first = letters[value % kRadix];
    return first;
}

template <typename Char>
Char* Fill(Char* out, char c, int64_t n) {
    for (int64_t i = 0; i < n; ++i) *out++ = static_cast<Char>(c);
    return out;
}

}  // namespace

// One parsed format field.
struct FormatField {
    int32_t width = 0;
    // -1 means that no '.' was given, while a '.' alone gives 0; the number conversions treat the
    // two differently.
    int32_t precision = -1;
    uint32_t flags = 0;
    int32_t kind = kArgFloat;
    char conversion = 0;
    bool widthStar = false;
    bool precisionStar = false;
    int32_t start = -1;      // write offset where the format field begins
    int32_t readStart = -1;  // offset of its '%' in the text as it stands
    int32_t readEnd = -1;    // offset just behind its conversion character
};

namespace {

// Runs the scanner from the cursor to the next complete format field. With
// compact set it also writes the kept characters down over the dropped ones
// (a doubled '%' becomes one, an interrupted format field leaves only the
// character that interrupted it); without, nothing changes.
template <typename Char>
bool ScanFormat(Char* buffer, int32_t cursor, int32_t length, bool compact, FormatField* field) {
    if (buffer == nullptr) return false;
    int state = kText;
    int32_t write = cursor;
    for (int32_t read = cursor; read < length; ++read) {
        const uint32_t c = buffer[read];
        int next = kNextState[ClassOf(c)][state];
        switch (next) {
            case kText:
                // write never passes read, so copying down cannot overwrite characters that are
                // still to be scanned.
                if (compact) buffer[write] = buffer[read];
                ++write;
                break;
            // A new '%' forgets whatever an interrupted field had collected. It is not written
            // itself, so of a doubled '%' only the second one is kept, as text.
            case kPercent:
                *field = FormatField();
                field->start = write;
                field->readStart = read;
                break;
            case kFlags:
                field->flags |= c == '+'   ? kFlagPlus
                                : c == ' ' ? kFlagSpace
                                : c == '-' ? kFlagLeft
                                : c == '#' ? kFlagAlternate
                                           : kFlagZero;
                break;
            case kWidth:
                if (c == '*') {
                    field->widthStar = true;
                } else {
                    field->width = ExtendField(field->width, c);
                }
                break;
            case kDot:
                // Replaces the -1 so that following digits build on 0.
                field->precision = 0;
                break;
            case kPrecision:
                if (c == '*') {
                    field->precisionStar = true;
                } else {
                    field->precision = ExtendField(field->precision, c);
                }
                break;
            case kSize:
                if (c == 'I') {
                    if (read + 2 < length && buffer[read + 1] == '6' && buffer[read + 2] == '4') {
                        field->flags |= kFlagInt64;
                        read += 2;
                    } else {
                        if (compact) buffer[write] = buffer[read];
                        ++write;
                        next = kText;
                    }
                } else if (c == 'w') {
                    field->flags |= kFlagWide;
                }
                break;
            case kConversion:
                field->conversion = static_cast<char>(c);
                field->readEnd = read + 1;
                switch (c) {
                    case 'c':
                    case 'C':
                        field->kind = kArgChar;
                        break;
                    case 'e':
                    case 'E':
                    case 'f':
                    case 'g':
                    case 'G':
                        field->kind = kArgFloat;
                        break;
                    case 's':
                    case 'S':
                        field->kind = kArgText;
                        break;
                    case 'd':
                    case 'i':
                        field->flags |= kFlagSigned;
                        field->kind = kArgInt;
                        break;
                    case 'o':
                    case 'p':
                    case 'u':
                    case 'x':
                    case 'X':
                        field->kind = kArgInt;
                        break;
                    default:
                        break;
                }
                return true;
        }
        state = next;
    }
    // A field that the text ends inside of counts as none.
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffer

template <typename Char>
BasicTextBuilder<Char>::BasicTextBuilder(Char* buffer, int32_t capacity)
    : buffer_(buffer), capacity_(capacity) {
    if (buffer_ != nullptr && capacity_ > 0) buffer_[0] = 0;
}

template <typename Char>
BasicTextBuilder<Char>::BasicTextBuilder(Char* buffer, int32_t capacity, Ref format)
    : BasicTextBuilder(buffer, capacity) {
    SetFormat(format);
}

template <typename Char>
BasicTextBuilder<Char>::~BasicTextBuilder() {
    // A fixed buffer stays with the caller; a growable one was allocated by Reserve.
    if (growable_) FreeCountedBlock(buffer_);
}

// True for any position in the buffer's capacity, even behind the end of the text. Append and the
// text arguments use it to detect a source that growing or shifting the buffer would pull away.
template <typename Char>
bool BasicTextBuilder<Char>::Owns(const void* text) const {
    const auto* p = static_cast<const Char*>(text);
    return buffer_ != nullptr && p >= buffer_ && p < buffer_ + capacity_;
}

template <typename Char>
bool BasicTextBuilder<Char>::Reserve(int64_t needed, int32_t slack) {
    // needed leaves out the terminator, so a capacity equal to it is already one too small.
    if (needed < capacity_) return true;
    // A long buffer that has to grow again grows by at least half: a long
    // text built piece by piece is then copied a few times, not once per
    // slack.
    const int64_t extra = slack > 1 && capacity_ >= kGeometricGrowthFrom ? capacity_ / 2 : slack;
    int64_t capacity = needed + extra;
    // Near the limit the growth by half is given up instead of failing: the capacity is capped as
    // long as needed plus the plain slack still fits.
    if (capacity > INT32_MAX && needed + slack <= INT32_MAX) capacity = INT32_MAX;
    if (!growable_ || capacity > INT32_MAX) {
        failed_ = true;
        return false;
    }
    void* grown = ResizeCountedBlock(buffer_, static_cast<size_t>(capacity) * sizeof(Char));
    if (grown == nullptr) {
        failed_ = true;
        return false;
    }
    const bool first = buffer_ == nullptr;
    buffer_ = static_cast<Char*>(grown);
    capacity_ = static_cast<int32_t>(capacity);
    if (first) buffer_[0] = 0;
    return true;
}

template <typename Char>
template <typename Src>
void BasicTextBuilder<Char>::SetFormatFrom(const Src* text, int32_t n) {
    failed_ = false;
    // Emptying comes before reserving, so a refusal leaves an empty text and not the old one under
    // a new format's name.
    length_ = 0;
    cursor_ = 0;
    if (n < 0) n = 0;
    if (!Reserve(n)) {
        if (buffer_ != nullptr) buffer_[0] = 0;
        return;
    }
    CopyText(buffer_, text, n);
    buffer_[n] = 0;
    length_ = n;
}

template <typename Char>
void BasicTextBuilder<Char>::SetFormat(Ref format) {
    SetFormatFrom(format.data, format.length);
}

template <typename Char>
void BasicTextBuilder<Char>::SetLength(int32_t n) {
    failed_ = false;
    if (n < 0) n = 0;
    // A slack of 1 asks for just the terminator and also turns off the growth by half.
    if (!Reserve(n, 1)) return;
    // A longer length exposes characters that this call does not set, so the caller has to fill
    // them. The cursor goes back to 0, and Arg calls scan from the start again.
    length_ = n;
    buffer_[n] = 0;
    cursor_ = 0;
}

template <typename Char>
template <typename Src>
BasicTextBuilder<Char>& BasicTextBuilder<Char>::AppendFrom(const Src* text, int32_t n) {
    if (n <= 0) return *this;
    // Our own text stays readable across a reallocation.
    const bool own = sizeof(Src) == sizeof(Char) && Owns(text);
    const ptrdiff_t offset = own ? reinterpret_cast<const Char*>(text) - buffer_ : 0;
    if (!Reserve(static_cast<int64_t>(length_) + n)) return *this;
    if (own) text = reinterpret_cast<const Src*>(buffer_ + offset);
    CopyText(buffer_ + length_, text, n);
    length_ += n;
    buffer_[length_] = 0;
    return *this;
}

template <typename Char>
BasicTextBuilder<Char>& BasicTextBuilder<Char>::Append(Ref text) {
    return AppendFrom(text.data, text.length);
}

template <typename Char>
void BasicTextBuilder<Char>::TakeString(BasicString<Char>& out) {
    if (!growable_ || buffer_ == nullptr || length_ == 0) {
        out.Clear();
        return;
    }
    // The string keeps the buffer: give back what growing left unused.
    if (capacity_ - length_ > kTextBuilderSlack + 1) {
        // Fitting is optional: when it fails, the string adopts the larger block.
        if (void* fitted =
                ResizeCountedBlock(buffer_, (static_cast<size_t>(length_) + 1) * sizeof(Char))) {
            buffer_ = static_cast<Char*>(fitted);
        }
    }
    out.Adopt(buffer_, length_);
    // The block now belongs to out, so the destructor must not see it; the next Reserve starts a
    // fresh one.
    buffer_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    cursor_ = 0;
}

// ---------------------------------------------------------------------------
// Finding and replacing format fields

template <typename Char>
ArgKind BasicTextBuilder<Char>::NextArgKind() const {
    // Scans without compacting, so asking changes nothing.
    FormatField field;
    return ScanFormat(buffer_, cursor_, length_, false, &field) ? static_cast<ArgKind>(field.kind)
                                                                : kArgNone;
}

// The next format field, which must be of the given kind; else failed.
template <typename Char>
bool BasicTextBuilder<Char>::FindField(int32_t kind, FormatField* field) {
    // On a mismatch the cursor stays where it is, so the field is still there for a call of the
    // right kind.
    if (ScanFormat(buffer_, cursor_, length_, false, field) && field->kind == kind) return true;
    failed_ = true;
    return false;
}

// Replaces the field by n characters and returns where they start. In "100%% of %d" start is 8,
// readStart 9 and readEnd 11; with n = 1 the tail is empty and the new length is 8 + 1 + 0 = 9, as
// in "100% of 7". The caller must write exactly n characters, since length_ and cursor_ already
// count them.
template <typename Char>
Char* BasicTextBuilder<Char>::MakeRoom(const FormatField& field, int64_t n) {
    const int32_t tail = length_ - field.readEnd;
    const int64_t newLength = field.start + n + tail;
    if (newLength > INT32_MAX - kTextBuilderSlack || !Reserve(newLength)) {
        failed_ = true;
        return nullptr;
    }
    // The offsets differ when characters before the field were dropped. Only now, with the room
    // secured, does a second scan apply those drops; it writes below field.start and so leaves the
    // tail intact.
    if (field.start != field.readStart) {
        FormatField again;
        ScanFormat(buffer_, cursor_, length_, true, &again);
    }
    // The tail moves after the compacting scan, which still has to read the field's own characters
    // that the tail may cover. The one extra character is the terminator.
    memmove(buffer_ + field.start + n, buffer_ + field.readEnd,
            static_cast<size_t>(tail + 1) * sizeof(Char));
    length_ = static_cast<int32_t>(newLength);
    cursor_ = static_cast<int32_t>(field.start + n);
    return buffer_ + field.start;
}

// ---------------------------------------------------------------------------
// Arguments

template <typename Char>
BasicTextBuilder<Char>& BasicTextBuilder<Char>::ArgChar(Char c) {
    FormatField field;
    if (!FindField(kArgChar, &field)) return *this;
    // The character fills one column itself: width 5 gives four blanks.
    const int32_t padding = field.width > 1 ? field.width - 1 : 0;
    Char* out = MakeRoom(field, padding + 1);
    if (out == nullptr) return *this;
    if (field.flags & kFlagLeft) {
        *out++ = c;
        Fill(out, ' ', padding);
    } else {
        out = Fill(out, ' ', padding);
        *out = c;
    }
    return *this;
}

template <typename Char>
template <typename Src>
BasicTextBuilder<Char>& BasicTextBuilder<Char>::ArgTextFrom(const Src* text, int32_t n) {
    FormatField field;
    if (!FindField(kArgText, &field)) return *this;
    if (n < 0) n = 0;
    // Text taken from this builder's own buffer would move under the copy.
    BasicString<Src> copy;
    if (sizeof(Src) == sizeof(Char) && Owns(text)) {
        copy = BasicString<Src>::FromRef(BasicTextRef<Src>(text, n, 0));
        text = copy.Data();
    }
    // The width only pads; text longer than it goes in whole.
    const int32_t padding = field.width > n ? field.width - n : 0;
    Char* out = MakeRoom(field, static_cast<int64_t>(padding) + n);
    if (out == nullptr) return *this;
    if (field.flags & kFlagLeft) {
        CopyText(out, text, n);
        Fill(out + n, ' ', padding);
    } else {
        out = Fill(out, ' ', padding);
        CopyText(out, text, n);
    }
    return *this;
}

template <typename Char>
BasicTextBuilder<Char>& BasicTextBuilder<Char>::ArgText(Ref text) {
    return ArgTextFrom(text.data, text.length);
}

template <typename Char>
BasicTextBuilder<Char>& BasicTextBuilder<Char>::ArgInt64(int64_t value) {
    FormatField field;
    if (!FindField(kArgInt, &field)) return *this;
    uint32_t flags = field.flags;
    char sign = 0;
    uint64_t magnitude = static_cast<uint64_t>(value);
    if ((flags & kFlagSigned) && value < 0) {
        sign = '-';
        // Negating as unsigned is defined even for the lowest int64_t, whose magnitude int64_t
        // cannot hold.
        magnitude = 0 - magnitude;
    } else if (flags & kFlagPlus) {
        sign = '+';
    } else if (flags & kFlagSpace) {
        sign = ' ';
    }

    unsigned radix = 10;
    const char* letters = "0123456789abcdef";
    const char* prefix = "";
    int32_t precision = field.precision;
    bool wholeWord = (flags & kFlagInt64) != 0;
    switch (field.conversion) {
        case 'x':
            radix = 16;
            if (flags & kFlagAlternate) prefix = "0x";
            break;
        case 'X':
            radix = 16;
            letters = "0123456789ABCDEF";
            if (flags & kFlagAlternate) prefix = "0X";
            break;
        case 'p':
            // A pointer is a whole machine word here.
            radix = 16;
            letters = "0123456789ABCDEF";
            if (flags & kFlagAlternate) prefix = "0X";
            // Replaces any precision from the field and, being a precision, also turns zero
            // padding off below.
            precision = kPointerDigits;
            wholeWord = true;
            break;
        case 'o':
            radix = 8;
            if (flags & kFlagAlternate) flags |= kFlagOctalZero;
            break;
        default:
            break;
    }
    // Without I64 or 'p' only 32 bits are printed: -1 with 'x' gives ffffffff. A signed value has
    // already lost its sign here, so -5 is masked as 5 and keeps its minus.
    if (!wholeWord) magnitude &= 0xFFFFFFFFu;

    int32_t minDigits = 1;
    // A precision sets the digit count, and zeros no longer fill the width: "%08.3d" of 7 gives
    // five blanks and 007. Precision 0 prints no digit for the value 0.
    if (precision >= 0) {
        minDigits = precision < kMaxIntPrecision ? precision : kMaxIntPrecision;
        flags &= ~kFlagZero;
    }
    // Zeros on the right would change the number, so '-' overrides '0'.
    if (flags & kFlagLeft) flags &= ~kFlagZero;

    // Digits from the last; 64 binary digits plus the forced octal zero fit.
    char digits[kMaxIntPrecision + 2];
    char* end = digits + sizeof digits;
    char* first;
    switch (radix) {
        case 16:
            first = PutDigits<16>(end, magnitude, minDigits, letters);
            break;
        case 8:
            first = PutDigits<8>(end, magnitude, minDigits, letters);
            break;
        default:
            first = PutDigits<10>(end, magnitude, minDigits, letters);
            break;
    }
    // 8 is 10 in octal and becomes 010; digits that already start with a zero, from the precision
    // or the value 0, get no second one.
    if ((flags & kFlagOctalZero) && first != end && *first != '0') *--first = '0';
    // Zero carries no 0x prefix, as in C.
    if (magnitude == 0) prefix = "";
    const int32_t prefixLength = static_cast<int32_t>(strlen(prefix));
    const int32_t body = static_cast<int32_t>(end - first) + prefixLength;
    const int32_t padding = field.width > body ? field.width - body : 0;

    Char* out = MakeRoom(field, (sign ? 1 : 0) + static_cast<int64_t>(body) + padding);
    if (out == nullptr) return *this;
    // The order is blanks, sign, prefix, zeros, digits, trailing blanks. "%#08x" of 255 has a body
    // of 4 and a padding of 4 and gives 0x0000ff, so the zeros have to come behind the prefix.
    if (!(flags & (kFlagLeft | kFlagZero))) out = Fill(out, ' ', padding);
    if (sign) *out++ = static_cast<Char>(sign);
    CopyText(out, prefix, prefixLength);
    out += prefixLength;
    if (flags & kFlagZero) out = Fill(out, '0', padding);
    CopyText(out, first, static_cast<int32_t>(end - first));
    out += end - first;
    if (flags & kFlagLeft) Fill(out, ' ', padding);
    return *this;
}

template <typename Char>
BasicTextBuilder<Char>& BasicTextBuilder<Char>::ArgFloat(double value, int32_t width,
                                                         int32_t precision, bool crop) {
    FormatField field;
    if (!FindField(kArgFloat, &field)) return *this;
    // Infinity and NaN are refused before the text changes, so the field stays open.
    if (!std::isfinite(value)) {
        failed_ = true;
        return *this;
    }
    // A negative argument lets the field's own value apply; a precision missing there too becomes
    // the default.
    if (width < 0) width = field.width;
    if (precision < 0) precision = field.precision;
    uint32_t flags = field.flags;
    if (precision < 0) precision = kDefaultFloatPrecision;
    if (flags & kFlagLeft) flags &= ~kFlagZero;

    // With '+' the sign stands apart from the digit text.
    char sign = 0;
    if (flags & kFlagPlus) {
        if (value < 0) {
            sign = '-';
            value = -value;
        } else {
            sign = (flags & kFlagSpace) ? ' ' : '+';
        }
    }

    FloatTextOptions options;
    options.conversion = field.conversion;
    options.precision = precision;
    options.alternate = (flags & kFlagAlternate) != 0;
    options.crop = crop;
    FloatText text;
    if (!FormatFloatText(value, options, &text)) {
        failed_ = true;
        return *this;
    }
    const int32_t n = text.Length();
    const int32_t padding = width > n ? width - n : 0;
    Char* out = MakeRoom(field, (sign ? 1 : 0) + static_cast<int64_t>(n) + padding);
    if (out == nullptr) return *this;
    const char* digits = text.Data();
    int32_t rest = n;
    if (!(flags & (kFlagLeft | kFlagZero))) out = Fill(out, ' ', padding);
    if (sign) *out++ = static_cast<Char>(sign);
    if (flags & kFlagZero) {
        // A minus inside the digit text has to stand before the zeros: -3.50 at width 8 becomes
        // -0003.50, not 000-3.50.
        if (rest > 0 && digits[0] == '-') {
            *out++ = '-';
            ++digits;
            --rest;
        }
        out = Fill(out, '0', padding);
    }
    CopyText(out, digits, rest);
    out += rest;
    if (flags & kFlagLeft) Fill(out, ' ', padding);
    return *this;
}

// ---------------------------------------------------------------------------
// Wide builders over narrow text

template <typename Char>
void BasicTextBuilder<Char>::SetFormatNarrow(
    BasicTextRef<char> format) requires std::same_as<Char, char16_t> {
    SetFormatFrom(format.data, format.length);
}

template <typename Char>
BasicTextBuilder<Char>& BasicTextBuilder<Char>::AppendNarrow(
    BasicTextRef<char> text) requires std::same_as<Char, char16_t> {
    return AppendFrom(text.data, text.length);
}

template <typename Char>
BasicTextBuilder<Char>& BasicTextBuilder<Char>::ArgNarrowText(
    BasicTextRef<char> text) requires std::same_as<Char, char16_t> {
    return ArgTextFrom(text.data, text.length);
}

// The member bodies are defined in this source file, so these lines generate them for its users.
// The narrow-text members require char16_t and are left out of the first.
template class BasicTextBuilder<char>;
template class BasicTextBuilder<char16_t>;

// The lowest byte comes first: 0x04030201 prints as 1.2.3.4. Values go to the first open fields
// behind the cursor, so fields left unfilled earlier would take them before the ones appended
// here.
void AppendNetAddress(TextBuilder& builder, uint32_t address, uint16_t port) {
    builder.Append("%d.%d.%d.%d:%u");
    for (int i = 0; i < 4; ++i) builder.ArgInt(address >> (8 * i) & 0xFF);
    builder.ArgInt(port);
}

}  // namespace runtime
