// Format-then-fill text building. A builder takes a format text holding
// printf-style %-fields, then one call per argument: each call finds
// the next format field behind the argument cursor, formats its value by it
// and puts the result in place of the format field's characters.
//
// A builder works in a fixed caller buffer (never reallocated; a text that
// would not fit sets the failed flag and leaves the text as it was) or in a
// growing counted buffer that can be handed over to a string. Numbers are
// formatted by the program's own code, byte for byte the same everywhere.
//
//     char line[kTextBuilderLong];
//     auto text = TextBuilder::OnBuffer1024(line, "%s %03d: %s");
//     text.ArgText(file).ArgInt(lineNumber).ArgText(message);
//     if (!text.Failed()) Log(text.Text());
#pragma once

#include <concepts>
#include <cstdint>

#include "runtime/base/counted_string.h"

namespace runtime {

// The two fixed buffer sizes of the common stack builders.
constexpr int32_t kTextBuilderLong = 1024;
constexpr int32_t kTextBuilderShort = 80;
// Room a growing builder adds beyond what it needs whenever it reallocates.
constexpr int32_t kTextBuilderSlack = 256;

// Kinds of format field, as NextArgKind reports them.
enum ArgKind : int32_t {
    kArgNone = 0,
    kArgChar = 2,   // c C
    kArgInt = 3,    // d i o p u x X
    kArgFloat = 4,  // e E f g G (and B Z n, which print nothing)
    kArgText = 5,   // s S
};

struct FormatField;

template <typename Char>
class BasicTextBuilder {
public:
    using Ref = BasicTextRef<Char>;

    // A growing builder; it has no buffer until text arrives.
    BasicTextBuilder() : growable_(true) {}
    // A builder over a caller buffer of capacity characters; its text stays
    // strictly shorter than capacity.
    BasicTextBuilder(Char* buffer, int32_t capacity);
    BasicTextBuilder(Char* buffer, int32_t capacity, Ref format);
    ~BasicTextBuilder();
    BasicTextBuilder(const BasicTextBuilder&) = delete;
    BasicTextBuilder& operator=(const BasicTextBuilder&) = delete;

    static BasicTextBuilder OnBuffer1024(Char (&buffer)[kTextBuilderLong], Ref format) {
        return BasicTextBuilder(buffer, kTextBuilderLong, format);
    }
    static BasicTextBuilder OnBuffer80(Char (&buffer)[kTextBuilderShort], Ref format) {
        return BasicTextBuilder(buffer, kTextBuilderShort, format);
    }
    static BasicTextBuilder OnEmptyBuffer1024(Char (&buffer)[kTextBuilderLong]) {
        return BasicTextBuilder(buffer, kTextBuilderLong);
    }

    // Replaces the text by the format and puts the cursor at its start.
    // Clears the failed flag (and sets it again when a fixed buffer is too
    // small, leaving the text empty).
    void SetFormat(Ref format);
    // Keeps the first n characters already in the buffer as the text, with
    // the cursor at its start. Clears the failed flag.
    void SetLength(int32_t n);
    // Appends text; format fields in it are filled by later argument calls.
    BasicTextBuilder& Append(Ref text);

    // Fill the next format field. When there is none, or it is of another
    // kind, or the result does not fit, the failed flag is set and the text
    // stays as it was.
    BasicTextBuilder& ArgChar(Char c);
    // Signed values are sign-extended, unsigned ones zero-extended; without
    // the I64 size only the low 32 bits are printed.
    template <std::integral T>
    BasicTextBuilder& ArgInt(T value) {
        return ArgInt64(static_cast<int64_t>(value));
    }
    BasicTextBuilder& ArgText(Ref text);
    // width and precision of -1 take the format field's own; crop removes
    // trailing zeros of the fraction. A value that is not finite fails.
    BasicTextBuilder& ArgFloat(double value, int32_t width = -1, int32_t precision = -1,
                               bool crop = false);
    // The kind of the next format field, kArgNone when there is none.
    ArgKind NextArgKind() const;

    // A growing builder hands its buffer over (it then has none); otherwise
    // out becomes empty.
    void TakeString(BasicString<Char>& out);

    // Wide only: narrow text widened byte by byte as WidenBytes does.
    void SetFormatNarrow(BasicTextRef<char> format) requires std::same_as<Char, char16_t>;
    BasicTextBuilder& AppendNarrow(BasicTextRef<char> text) requires std::same_as<Char, char16_t>;
    BasicTextBuilder& ArgNarrowText(BasicTextRef<char> text) requires std::same_as<Char, char16_t>;

    Ref Text() const { return Ref(buffer_, length_, 0); }
    // Zero-terminated; null for a growing builder that has no text yet.
    const Char* Data() const { return buffer_; }
    int32_t Length() const { return length_; }
    int32_t Capacity() const { return capacity_; }
    bool Failed() const { return failed_; }
    bool IsGrowable() const { return growable_; }
    // The not yet consumed text behind the argument cursor.
    Ref Rest() const { return Ref(buffer_ + cursor_, length_ - cursor_, 0); }

private:
    BasicTextBuilder& ArgInt64(int64_t value);
    template <typename Src>
    void SetFormatFrom(const Src* text, int32_t n);
    template <typename Src>
    BasicTextBuilder& AppendFrom(const Src* text, int32_t n);
    template <typename Src>
    BasicTextBuilder& ArgTextFrom(const Src* text, int32_t n);
    // Makes the buffer hold needed characters and a terminator; a growing
    // one reallocates to needed + slack, a fixed one fails.
    bool Reserve(int64_t needed, int32_t slack = kTextBuilderSlack);
    bool FindField(int32_t kind, FormatField* field);
    // Makes room for n characters in place of the format field and returns
    // where they go, or null (failed set) when they do not fit.
    Char* MakeRoom(const FormatField& field, int64_t n);
    bool Owns(const void* text) const;

    Char* buffer_ = nullptr;
    int32_t capacity_ = 0;
    int32_t length_ = 0;
    bool failed_ = false;
    int32_t cursor_ = 0;  // start of the rest
    bool growable_ = false;
};

using TextBuilder = BasicTextBuilder<char>;
using WTextBuilder = BasicTextBuilder<char16_t>;

// Appends "a.b.c.d:port" with the address bytes in memory order.
void AppendNetAddress(TextBuilder& builder, uint32_t address, uint16_t port);

}  // namespace runtime
