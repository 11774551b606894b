// File names as lists of components. A path is parsed from narrow or wide
// text ("\" or "/" separate components; a drive "C:" or a network share
// "\\host\share" makes the first component a root), combined with relative
// parts (".." climbs), compared and ordered component by component, and
// turned back into text when a file call needs it (always the wide form).
//
// A component keeps the form it came in: narrow text (bytes) or wide text
// (UTF-16 units). Narrow widens by sign-extending each byte; wide narrows by
// keeping the low byte of each unit.
#pragma once

#include <cstdint>

#include <new>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/text_builder.h"

namespace runtime {

class PathComponent {
public:
    PathComponent() = default;
    explicit PathComponent(const String& text) : narrow(text) {}
    explicit PathComponent(const WString& text) : wide(text), isWide(true) {}

    // The narrow text; empty for a wide component.
    String GetNarrow() const { return isWide ? String() : narrow; }
    // The text in narrow form (a wide text narrowed).
    String ToNarrow() const;
    // The text in wide form (a narrow text widened).
    WString ToWide() const;
    int32_t Length() const { return isWide ? wide.Length() : narrow.Length(); }
    // The character at i as a unit (bytes widened).
    char16_t UnitAt(int32_t i) const {
        return isWide ? wide[i] : static_cast<char16_t>(static_cast<signed char>(narrow[i]));
    }

    // Appends narrow text (widened for a wide component), e.g. ".s000".
    void AppendText(TextRef text);
    // Appends wide text; a narrow component becomes wide.
    void AppendWide(const WString& text);
    // Makes the component narrow when that loses nothing: every unit is
    // below 0x80 or one a narrow byte widens to. Returns whether it is
    // narrow now.
    bool NarrowIfLossless();

    // Same characters, case-sensitive (across forms, bytes widened).
    bool Equals(const PathComponent& other) const;
    // The same with ASCII letters folded.
    bool EqualsNoCase(const PathComponent& other) const;
    bool EqualsText(TextRef text) const;
    // Three-way ordinal compare of the character values (unsigned bytes or
    // units; a narrow component widened when the other is wide).
    int Compare(const PathComponent& other) const;

    String narrow;
    WString wide;
    bool isWide = false;
};

class Path {
public:
    Path() = default;
    explicit Path(TextRef text) { Parse(text); }
    explicit Path(WTextRef text) { ParseWide(text); }
    explicit Path(const char* text) { ParseCStr(text); }
    explicit Path(const String& text) { Parse(text.View()); }
    Path(const Path& other) { Assign(other); }
    Path(Path&& other) noexcept;
    Path& operator=(const Path& other) {
        Assign(other);
        return *this;
    }
    Path& operator=(Path&& other) noexcept;
    ~Path() { Release(); }

    // Parsing replaces the whole path (see path.cpp for the rules).
    void Parse(TextRef text);
    void ParseWide(WTextRef text);
    void ParseCStr(const char* text) { Parse(TextRef(text)); }

    // Copies the other's components; rooted stays.
    void AssignComponents(const Path& other);
    // Copies the components and the rooted flag.
    void Assign(const Path& other);
    // Each returns the index of the first new component, -1 when none was added.
    int AppendComponents(const Path& other);
    int AppendRange(const PathComponent* components, int n);
    int PushComponent(const PathComponent& component);
    // Grows with empty narrow components or drops components from the end.
    void SetCount(int n);
    void RemoveComponent(int index) { RemoveRange(index, 1); }
    void RemoveRange(int index, int n);
    // Drops every component; rooted stays.
    void Clear() { SetCount(0); }
    void Release();
    // The first n components (rooted copied) / the last n (not rooted).
    Path Head(int n) const;
    Path Tail(int n) const;
    // Gives every component text a private buffer.
    void MakeWritable();

    // A copy of base with the parsed text (or path) appended.
    static Path Combine(const Path& base, TextRef text);
    static Path CombineWide(const Path& base, WTextRef text);
    static Path CombineCStr(const Path& base, const char* text);
    static Path CombineWideRef(const Path& base, const WString& text);
    static Path CombineString(const Path& base, const String& text);
    static Path CombinePath(const Path& base, const Path& other);
    // A rooted other replaces this path; leading ".." of other climb.
    void Append(const Path& other);

    // All components joined with "\", narrow ones widened: the form every
    // file call takes.
    WString ToWide() const;
    void ToWideInto(WString& out) const { out = ToWide(); }
    // Narrow join with "\"; a wide component is written as "?".
    String ToString() const;
    // The wide join narrowed unit by unit.
    String ToNarrow() const;
    // Narrow join with "/", wide components as "?".
    String ToForwardSlashText() const;
    // Join components first..last (inclusive) into a builder.
    void JoinNarrow(TextBuilder& builder, int first, int last, TextRef separator) const;
    void JoinWide(WTextBuilder& builder, int first, int last, WTextRef separator) const;

    // The last component ends with text (ASCII letters without case).
    bool EndsWith(TextRef text) const;
    // Cuts text off the last component when EndsWith holds.
    bool RemoveSuffix(TextRef text);
    // Cuts the last component at its last "." (the dot goes too).
    void RemoveExtension();
    // The last component from its last "." on, dot included; empty when none.
    String GetExtension() const;

    bool Equals(const Path& other) const;
    bool EqualsNoCase(const Path& other) const;
    // The first prefix.count components equal without case (true for an
    // empty prefix).
    bool StartsWith(const Path& prefix) const;
    bool StartsWithExact(const Path& prefix) const;
    // Component by component; a path before every longer path it starts.
    bool Less(const Path& other) const;
    // Removes the prefix's components when StartsWith holds; clears rooted.
    bool StripPrefix(const Path& prefix);
    // The same, then makes the rest narrow (components whose text would not
    // survive narrowing stay wide).
    bool StripPrefixToNarrow(const Path& prefix);

    // Folds ".." into the component before it, never past the root or a
    // leading "..".
    void Normalize();
    // Appends to this (empty) path the form of target relative to base:
    // "." when equal, ".." steps when one starts the other, else target.
    void RelativeTo(const Path& target, const Path& base);
    // The same relative to the folder of a file (file's last component is its
    // name).
    void RelativeFromFile(const Path& file, const Path& target);

    int Count() const { return count; }
    bool IsEmpty() const { return count == 0; }
    PathComponent& operator[](int i) { return items[i]; }
    const PathComponent& operator[](int i) const { return items[i]; }
    const PathComponent& Last() const { return items[count - 1]; }
    PathComponent& Last() { return items[count - 1]; }

    int count = 0;
    PathComponent* items = nullptr;
    bool rooted = false;

private:
    template <typename Char>
    void ParseUnits(const Char* text, int32_t length);
    // Resizes the storage to exactly n components; false when memory runs out.
    bool Resize(int n);
    int LeadingEqualNoCase(const Path& other, int limit) const;
};

// An array of paths; clearing it releases each path.
inline void ReleaseArrayItem(Path& path) {
    path.Release();
}
using PathArray = baseArray<Path>;

// Appends a copy of path; the new index, or -1. path may be an item of the
// array: it is copied before the storage moves.
inline int AddPath(PathArray& array, const Path& path) {
    if (array.Holds(&path)) {
        const Path copy(path);
        return AddPath(array, copy);
    }
    const int index = array.Grow(1);
    if (index >= 0) new (&array.data[index]) Path(path);
    return index;
}

// True for a text longer than 3 characters holding "://" that starts no
// later than 3 characters before its end ("http://x", "file://...").
bool IsUrlText(const String& text);

// Replaces each component of relative by the spelling the file system gives
// base + the components up to it (as wide components, or narrow ones where
// that loses nothing). False at the first one that is missing, keeping the
// components replaced so far.
bool ResolveDiskNames(const Path& base, Path& relative);
bool ResolveDiskNamesNarrow(const Path& base, Path& relative);

}  // namespace runtime
