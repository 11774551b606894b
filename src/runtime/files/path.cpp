/*
 * Holds a path as an array of components, each stored narrow or wide, and turns it to and from
 * text. Parsing splits text at separators; a root such as a drive, or a host and share, stays
 * whole as component 0 and is flagged by rooted. The join functions put the separators back.
 * Editing goes through Resize, which builds and destroys components as the array changes, and
 * AppendRange, which can take components from the path itself. Comparisons, prefix tests and
 * relative forms work on whole components, so narrow and wide ones can be mixed.
 */
#include "runtime/files/path.h"

#include <cstring>

#include "platform/files/files.h"
#include "runtime/base/mspace.h"
#include "runtime/base/text_chars.h"
#include "runtime/base/text_convert.h"

namespace runtime {

namespace {

constexpr char kSeparator = '\\';
constexpr char kParentName[] = "..";
constexpr char kCurrentName[] = ".";
// What a narrow join writes for a wide component.
constexpr char kWidePlaceholder = '?';

// Sign extension puts bytes from 0x80 up at 0xFF80 to 0xFFFF, so 0xE9 becomes 0xFFE9. Comparisons
// of narrow with wide text and the range test in NarrowIfLossless rest on this mapping.
inline char16_t Widen(char c) {
    return static_cast<char16_t>(static_cast<signed char>(c));
}
inline char16_t Widen(char16_t u) {
    return u;
}

template <typename A, typename B>
bool SameUnits(const A* a, const B* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (Widen(a[i]) != Widen(b[i])) return false;
    }
    return true;
}

// Two narrow texts compare as unsigned bytes, other pairs as widened units. Both give one order,
// since widening keeps bytes from 0x80 up in sequence and above ASCII: 'z' (0x7A) comes before
// 0xE9 either way, as 0xE9 widens to 0xFFE9. When one text begins with the other, the shorter
// comes first.
template <typename A, typename B>
int CompareValues(const A* a, int32_t na, const B* b, int32_t nb) {
    const int32_t n = na < nb ? na : nb;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t x = sizeof(A) == 1 && sizeof(B) == 1 ? static_cast<unsigned char>(a[i])
                                                            : static_cast<uint32_t>(Widen(a[i]));
        const uint32_t y = sizeof(A) == 1 && sizeof(B) == 1 ? static_cast<unsigned char>(b[i])
                                                            : static_cast<uint32_t>(Widen(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

PathComponent ParentComponent() {
    return PathComponent(String(kParentName, 2));
}

}  // namespace

// ---------------------------------------------------------------------------
// PathComponent

String PathComponent::ToNarrow() const {
    if (!isWide) return narrow;
    return String::FromWString(wide);
}

WString PathComponent::ToWide() const {
    if (isWide) return wide;
    return WString::FromNarrow(narrow.View());
}

void PathComponent::AppendText(TextRef text) {
    if (!isWide) {
        narrow.AppendText(text);
        return;
    }
    wide.Append(WString::FromNarrow(text));
}

// A narrow component is turned wide before the append, since the text lives in just one of the two
// strings, the one isWide selects.
void PathComponent::AppendWide(const WString& text) {
    if (!isWide) {
        wide = WString::FromNarrow(narrow.View());
        narrow.Release();
        isWide = true;
    }
    wide.Append(text);
}

bool PathComponent::NarrowIfLossless() {
    if (!isWide) return true;
    for (int32_t i = 0; i < wide.Length(); ++i) {
        const char16_t u = wide[i];
        // Units below 0x80 or from 0xFF80 up are the ones Widen gives for a byte. A unit between
        // them, such as 0x4E00, keeps the component wide.
        if (u >= 0x80 && u < 0xFF80) return false;
    }
    narrow = String::FromWString(wide);
    wide.Release();
    isWide = false;
    return true;
}

// Storage does not matter: a narrow and a wide component are equal when their widened units are.
// Length 0 returns early because an empty text has no buffer to compare.
bool PathComponent::Equals(const PathComponent& other) const {
    const int32_t n = Length();
    if (n != other.Length()) return false;
    if (n == 0) return true;
    if (isWide) {
        return other.isWide ? SameUnits(wide.Data(), other.wide.Data(), n)
                            : SameUnits(wide.Data(), other.narrow.Data(), n);
    }
    return other.isWide ? SameUnits(narrow.Data(), other.wide.Data(), n)
                        : memcmp(narrow.Data(), other.narrow.Data(), static_cast<size_t>(n)) == 0;
}

bool PathComponent::EqualsNoCase(const PathComponent& other) const {
    const int32_t n = Length();
    if (n != other.Length()) return false;
    if (n == 0) return true;
    if (isWide) {
        return other.isWide ? TextEqualsNoCase(wide.Data(), other.wide.Data(), n)
                            : TextEqualsNoCase(wide.Data(), other.narrow.Data(), n);
    }
    return other.isWide ? TextEqualsNoCase(narrow.Data(), other.wide.Data(), n)
                        : TextEqualsNoCase(narrow.Data(), other.narrow.Data(), n);
}

bool PathComponent::EqualsText(TextRef text) const {
    if (Length() != text.length) return false;
    if (text.length == 0) return true;
    return isWide ? SameUnits(wide.Data(), text.data, text.length)
                  : memcmp(narrow.Data(), text.data, static_cast<size_t>(text.length)) == 0;
}

int PathComponent::Compare(const PathComponent& other) const {
    if (isWide) {
        return other.isWide ? CompareValues(wide.Data(), wide.Length(), other.wide.Data(),
                                            other.wide.Length())
                            : CompareValues(wide.Data(), wide.Length(), other.narrow.Data(),
                                            other.narrow.Length());
    }
    return other.isWide ? CompareValues(narrow.Data(), narrow.Length(), other.wide.Data(),
                                        other.wide.Length())
                        : CompareValues(narrow.Data(), narrow.Length(), other.narrow.Data(),
                                        other.narrow.Length());
}

// ---------------------------------------------------------------------------
// Storage

Path::Path(Path&& other) noexcept : count(other.count), items(other.items), rooted(other.rooted) {
    other.count = 0;
    other.items = nullptr;
}

Path& Path::operator=(Path&& other) noexcept {
    if (this != &other) {
        Release();
        count = other.count;
        items = other.items;
        rooted = other.rooted;
        other.count = 0;
        other.items = nullptr;
    }
    return *this;
}

// ResizeBlock is asked only for bytes, so dropped components are destroyed before the block
// shrinks and new ones constructed after it has grown. When growing fails, count stays as it was.
// The rooted flag is not touched here; callers look after it.
bool Path::Resize(int n) {
    if (n < 0) n = 0;
    if (n == count) return true;
    for (int i = n; i < count; ++i) items[i].~PathComponent();
    if (n == 0) {
        MemFree(items);
        items = nullptr;
        count = 0;
        return true;
    }
    if (n < count) {
        // Shrinking in place cannot fail; the dropped components are gone.
        ResizeBlock(&items, sizeof(PathComponent) * static_cast<size_t>(n));
        count = n;
        return true;
    }
    if (ResizeBlock(&items, sizeof(PathComponent) * static_cast<size_t>(n)) == nullptr) {
        return false;
    }
    for (int i = count; i < n; ++i) new (&items[i]) PathComponent();
    count = n;
    return true;
}

void Path::Release() {
    Resize(0);
}

void Path::SetCount(int n) {
    Resize(n);
}

// Moves the components behind the gap down, then lets Resize destroy the surplus at the end.
// RemoveRange(1, 2) on five components moves 3 and 4 to 1 and 2 and leaves three. A range that
// runs past the end is cut short.
void Path::RemoveRange(int index, int n) {
    if (index < 0 || n <= 0 || index >= count) return;
    if (n > count - index) n = count - index;
    for (int i = index; i + n < count; ++i) items[i] = static_cast<PathComponent&&>(items[i + n]);
    Resize(count - n);
}

// Leaves rooted as it was; Assign copies it too.
void Path::AssignComponents(const Path& other) {
    if (this == &other) return;
    Release();
    AppendComponents(other);
}

void Path::Assign(const Path& other) {
    if (this == &other) return;
    AssignComponents(other);
    rooted = other.rooted;
}

// Returns the index of the first new component. The result is -1 when memory runs out but also
// when n is not positive, so -1 alone does not mean a failure.
int Path::AppendRange(const PathComponent* components, int n) {
    if (n <= 0) return -1;
    const int first = count;
    // Components of this path move with its storage: find them again by index.
    const bool inside = items != nullptr && components >= items && components < items + count;
    const ptrdiff_t index = inside ? components - items : 0;
    if (!Resize(count + n)) return -1;
    if (inside) components = items + index;
    for (int i = 0; i < n; ++i) items[first + i] = components[i];
    return first;
}

int Path::AppendComponents(const Path& other) {
    if (this == &other) {
        const Path copy(other);
        return AppendRange(copy.items, copy.count);
    }
    return AppendRange(other.items, other.count);
}

int Path::PushComponent(const PathComponent& component) {
    const PathComponent copy(component);  // component may lie in items
    return AppendRange(&copy, 1);
}

Path Path::Head(int n) const {
    Path head;
    if (n > count) n = count;
    head.AppendRange(items, n);
    head.rooted = rooted;
    return head;
}

Path Path::Tail(int n) const {
    Path tail;
    if (n > count) n = count;
    if (n > 0) tail.AppendRange(items + count - n, n);
    return tail;
}

void Path::MakeWritable() {
    for (int i = 0; i < count; ++i) {
        if (items[i].isWide) {
            items[i].wide.MakeWritable();
        } else {
            items[i].narrow.MakeWritable();
        }
    }
}

// ---------------------------------------------------------------------------
// Parsing
//
// "/" counts as "\". The root is split off first:
// - "\??\..." has no root (the four characters are dropped);
// - "\\host\share\..." has the root "\\host\share" (to the second "\" from
//   index 2 on, or the whole text);
// - "X:..." (second character ":", first not "\") has the root up to the
//   first "\" or the whole text;
// - anything else has none.
// The rest gives one component per non-empty run between "\"; "." and ".."
// stay as they are.

template <typename Char>
void Path::ParseUnits(const Char* text, int32_t length) {
    Release();
    rooted = false;
    auto make = [](const Char* p, int32_t n) {
        if constexpr (sizeof(Char) == 1) {
            return PathComponent(String(p, n));
        } else {
            return PathComponent(WString(p, n));
        }
    };

    // For "C:/dir/a.txt" the root is [0, 2) and the rest starts at 3. In "\\host\share\x" the
    // second separator from index 2 on is at 12, so the root is [0, 12) and the rest starts at 13.
    // By the same rule the root of "\\?\C:\x" is "\\?\C:".
    int32_t rootEnd = 0;  // the root is [0, rootEnd)
    int32_t restStart = 0;
    if (length >= 4 && IsSeparator(Widen(text[0])) && text[1] == '?' && text[2] == '?' &&
        IsSeparator(Widen(text[3]))) {
        restStart = 4;
    } else if (length >= 2 && IsSeparator(Widen(text[0])) && IsSeparator(Widen(text[1]))) {
        int32_t found = 0;
        rootEnd = length;
        for (int32_t i = 2; i < length; ++i) {
            if (IsSeparator(Widen(text[i])) && ++found == 2) {
                rootEnd = i;
                break;
            }
        }
        restStart = rootEnd < length ? rootEnd + 1 : length;
    } else if (length >= 2 && text[1] == ':' && !IsSeparator(Widen(text[0]))) {
        rootEnd = length;
        for (int32_t i = 0; i < length; ++i) {
            if (IsSeparator(Widen(text[i]))) {
                rootEnd = i;
                break;
            }
        }
        restStart = rootEnd < length ? rootEnd + 1 : length;
    }

    // First pass: counts the components, so that one Resize makes the room. It must split exactly
    // as the second pass, which writes items[k] without a bounds check. Runs of separators and one
    // at the end add nothing: "a\\b\" counts two.
    int n = rootEnd > 0 ? 1 : 0;
    for (int32_t i = restStart; i < length;) {
        while (i < length && IsSeparator(Widen(text[i]))) ++i;
        if (i >= length) break;
        ++n;
        while (i < length && !IsSeparator(Widen(text[i]))) ++i;
    }
    // On failure the path stays empty and unrooted, as set at the top.
    if (!Resize(n)) return;
    int k = 0;
    if (rootEnd > 0) {
        rooted = true;
        items[k] = make(text, rootEnd);
        // The root keeps "\" even where the text had "/".
        PathComponent& root = items[k++];
        for (int32_t i = 0; i < rootEnd; ++i) {
            if (text[i] == '/') {
                if (root.isWide) {
                    *root.wide.MutableAt(i) = u'\\';
                } else {
                    *root.narrow.MutableAt(i) = kSeparator;
                }
            }
        }
    }
    for (int32_t i = restStart; i < length;) {
        while (i < length && IsSeparator(Widen(text[i]))) ++i;
        if (i >= length) break;
        const int32_t start = i;
        while (i < length && !IsSeparator(Widen(text[i]))) ++i;
        items[k++] = make(text + start, i - start);
    }
}

// The text may be one this path holds: the old components go only after
// the new ones are built.
void Path::Parse(TextRef text) {
    Path parsed;
    parsed.ParseUnits(text.data, text.length);
    *this = static_cast<Path&&>(parsed);
}

void Path::ParseWide(WTextRef text) {
    Path parsed;
    parsed.ParseUnits(text.data, text.length);
    *this = static_cast<Path&&>(parsed);
}

// ---------------------------------------------------------------------------
// Combination

void Path::Append(const Path& other) {
    if (this == &other) {
        const Path copy(other);
        Append(copy);
        return;
    }
    if (other.rooted) {
        Assign(other);
        return;
    }
    // Only ".." components at the front of other climb; later ones are copied as they stand.
    // "C:\a\b" with "..\..\c" has climbs 2, shrinks from three components to one and becomes
    // "C:\c".
    int climbs = 0;
    while (climbs < other.count && other.items[climbs].EqualsText(kParentName)) ++climbs;
    // The climb must leave at least the root. "C:\a" with "..\..\b" would keep 2 - 2 = 0
    // components, so the path is cleared and nothing of other is added.
    if (rooted && climbs > 0 && count - climbs < 1) {
        Clear();
        return;
    }
    Resize(count - (climbs < count ? climbs : count));
    AppendRange(other.items + climbs, other.count - climbs);
}

// Append sets the rules, so a rooted text replaces base altogether.
Path Path::Combine(const Path& base, TextRef text) {
    Path result(base);
    result.Append(Path(text));
    return result;
}

Path Path::CombineWide(const Path& base, WTextRef text) {
    Path result(base);
    result.Append(Path(text));
    return result;
}

Path Path::CombineCStr(const Path& base, const char* text) {
    return Combine(base, TextRef(text));
}

Path Path::CombineWideRef(const Path& base, const WString& text) {
    return CombineWide(base, text.View());
}

Path Path::CombineString(const Path& base, const String& text) {
    return Combine(base, text.View());
}

Path Path::CombinePath(const Path& base, const Path& other) {
    Path result(base);
    result.Append(other);
    return result;
}

// ---------------------------------------------------------------------------
// Text forms

WString Path::ToWide() const {
    // Sized exactly before the fill: one separator between neighbours plus the length of each
    // component, as a narrow byte widens to one unit. "C:", "dir" and "a" need 2 + 6 = 8. The loop
    // below must write just as many.
    int32_t length = count > 0 ? count - 1 : 0;
    for (int i = 0; i < count; ++i) length += items[i].Length();
    WString out;
    char16_t* p = out.Allocate(length);
    if (p == nullptr) return out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) *p++ = u'\\';
        const PathComponent& c = items[i];
        if (c.Length() == 0) continue;  // an empty text has no buffer
        if (c.isWide) {
            memcpy(p, c.wide.Data(), sizeof(char16_t) * static_cast<size_t>(c.wide.Length()));
        } else {
            WidenBytes(p, c.narrow.Data(), c.narrow.Length());
        }
        p += c.Length();
    }
    return out;
}

namespace {

// A narrow join; wide components become the placeholder, or their units
// narrowed when narrowWide is set.
String JoinBytes(const Path& path, char separator, bool narrowWide) {
    // This sum must match the branches of the fill loop. "C:" and a wide component of five units
    // need 4 bytes with the placeholder and 8 when narrowed.
    int32_t length = path.count > 0 ? path.count - 1 : 0;
    for (int i = 0; i < path.count; ++i) {
        const PathComponent& c = path.items[i];
        length += c.isWide && !narrowWide ? 1 : c.Length();
    }
    String out;
    char* p = out.Allocate(length);
    if (p == nullptr) return out;
    for (int i = 0; i < path.count; ++i) {
        if (i > 0) *p++ = separator;
        const PathComponent& c = path.items[i];
        if (!c.isWide) {
            if (c.narrow.Length() > 0) memcpy(p, c.narrow.Data(), size_t(c.narrow.Length()));
            p += c.narrow.Length();
        } else if (narrowWide) {
            NarrowUnits(p, c.wide.Data(), c.wide.Length());
            p += c.wide.Length();
        } else {
            *p++ = kWidePlaceholder;
        }
    }
    return out;
}

}  // namespace

// A wide component shrinks to a single "?" here, so different paths can give the same text; ToWide
// keeps the units.
String Path::ToString() const {
    return JoinBytes(*this, kSeparator, false);
}

String Path::ToNarrow() const {
    return JoinBytes(*this, kSeparator, true);
}

String Path::ToForwardSlashText() const {
    return JoinBytes(*this, '/', false);
}

// Both ends are inclusive and clipped to the path. Separators go only between components, so a
// range that comes out empty adds nothing.
void Path::JoinNarrow(TextBuilder& builder, int first, int last, TextRef separator) const {
    if (first < 0) first = 0;
    if (last >= count) last = count - 1;
    for (int i = first; i <= last; ++i) {
        if (i > first) builder.Append(separator);
        const PathComponent& c = items[i];
        if (c.isWide) {
            builder.Append(TextRef(&kWidePlaceholder, 1));
        } else {
            builder.Append(c.narrow.View());
        }
    }
}

void Path::JoinWide(WTextBuilder& builder, int first, int last, WTextRef separator) const {
    if (first < 0) first = 0;
    if (last >= count) last = count - 1;
    for (int i = first; i <= last; ++i) {
        if (i > first) builder.Append(separator);
        const PathComponent& c = items[i];
        if (c.isWide) {
            builder.Append(c.wide.View());
        } else {
            builder.AppendNarrow(c.narrow.View());
        }
    }
}

// ---------------------------------------------------------------------------
// The last component

bool Path::EndsWith(TextRef text) const {
    // Looks at the last component alone and ignores case, so a suffix cannot reach across a
    // separator. An empty text fits any path that has a component.
    if (count == 0) return false;
    const PathComponent& c = Last();
    const int32_t n = c.Length();
    if (n < text.length) return false;
    if (text.length == 0) return true;
    return c.isWide ? TextEqualsNoCase(c.wide.Data() + n - text.length, text.data, text.length)
                    : TextEqualsNoCase(c.narrow.Data() + n - text.length, text.data, text.length);
}

bool Path::RemoveSuffix(TextRef text) {
    if (!EndsWith(text)) return false;
    PathComponent& c = Last();
    const int32_t keep = c.Length() - text.length;
    if (c.isWide) {
        c.wide.EraseFrom(keep);
    } else {
        c.narrow.EraseFrom(keep);
    }
    return true;
}

namespace {

int32_t LastDot(const PathComponent& c) {
    for (int32_t i = c.Length() - 1; i >= 0; --i) {
        if (c.UnitAt(i) == u'.') return i;
    }
    return -1;
}

}  // namespace

// Cuts at the last dot of the last component: "a.tar.gz" becomes "a.tar", and ".cfg" becomes an
// empty component that stays in the path. Dots in folder names are not looked at.
void Path::RemoveExtension() {
    if (count == 0) return;
    PathComponent& c = Last();
    const int32_t dot = LastDot(c);
    if (dot < 0) return;
    if (c.isWide) {
        c.wide.EraseFrom(dot);
    } else {
        c.narrow.EraseFrom(dot);
    }
}

// The result includes the dot: "a.tar.gz" gives ".gz", and a name that ends in a dot gives ".",
// which differs from the empty text for no dot.
String Path::GetExtension() const {
    if (count == 0) return String();
    const PathComponent& c = Last();
    const int32_t dot = LastDot(c);
    if (dot < 0) return String();
    return c.ToNarrow().SubstringFrom(dot);
}

// ---------------------------------------------------------------------------
// Comparison

bool Path::Equals(const Path& other) const {
    // Only the components count: rooted is not compared.
    if (count != other.count) return false;
    for (int i = 0; i < count; ++i) {
        if (!items[i].Equals(other.items[i])) return false;
    }
    return true;
}

bool Path::EqualsNoCase(const Path& other) const {
    if (count != other.count) return false;
    for (int i = 0; i < count; ++i) {
        if (!items[i].EqualsNoCase(other.items[i])) return false;
    }
    return true;
}

// Compares whole components, so "C:\dir" is no prefix of "C:\directory". An empty prefix fits
// every path. StartsWithExact differs only in minding case.
bool Path::StartsWith(const Path& prefix) const {
    if (prefix.count > count) return false;
    for (int i = 0; i < prefix.count; ++i) {
        if (!items[i].EqualsNoCase(prefix.items[i])) return false;
    }
    return true;
}

bool Path::StartsWithExact(const Path& prefix) const {
    if (prefix.count > count) return false;
    for (int i = 0; i < prefix.count; ++i) {
        if (!items[i].Equals(prefix.items[i])) return false;
    }
    return true;
}

// Orders by component, not by joined text: "a\b" comes before "a b" because "a" is shorter than "a
// b", although a space sorts before the separator. A path comes before longer ones that begin with
// it. Case counts.
bool Path::Less(const Path& other) const {
    const int n = count < other.count ? count : other.count;
    for (int i = 0; i < n; ++i) {
        const int order = items[i].Compare(other.items[i]);
        if (order != 0) return order < 0;
    }
    return count < other.count;
}

bool Path::StripPrefix(const Path& prefix) {
    if (!StartsWith(prefix)) return false;
    if (this == &prefix) {
        Clear();
    } else {
        RemoveRange(0, prefix.count);
    }
    rooted = false;
    return true;
}

bool Path::StripPrefixToNarrow(const Path& prefix) {
    if (!StripPrefix(prefix)) return false;
    for (int i = 0; i < count; ++i) items[i].NarrowIfLossless();
    return true;
}

// ---------------------------------------------------------------------------
// Relative forms

void Path::Normalize() {
    // Starts at 1, since a ".." at index 0 has nothing to fold with. In "a\b\..\..\c" the pair
    // "b\.." goes at index 2, i steps back to 1, and there "a\.." goes, which leaves "c".
    int i = 1;
    while (i < count) {
        if (!items[i].EqualsText(kParentName)) {
            ++i;
            continue;
        }
        // Never past the root.
        if (rooted && i == 1) break;
        // A ".." cannot fold into another "..": "..\..\a" climbs twice.
        if (items[i - 1].EqualsText(kParentName)) {
            ++i;
            continue;
        }
        RemoveRange(i - 1, 2);
        // Steps back because the component now at this place may be a ".." that follows an earlier
        // name.
        if (i > 1) --i;
    }
}

// limit must not exceed either path's count, since the loop checks no other bound.
int Path::LeadingEqualNoCase(const Path& other, int limit) const {
    int i = 0;
    while (i < limit && items[i].EqualsNoCase(other.items[i])) ++i;
    return i;
}

// Adds to this path the way from base to target, but only when one of them begins with the other.
// Base "C:\a" and target "C:\a\b\c" give "b\c"; swapped, they give "..\.."; equal paths give ".".
// When they part after a common start, or share nothing, target is added whole.
void Path::RelativeTo(const Path& target, const Path& base) {
    const int limit = target.count < base.count ? target.count : base.count;
    const int i = target.LeadingEqualNoCase(base, limit);
    if (i == 0 || (i < target.count && i < base.count)) {
        AppendComponents(target);
        rooted = target.rooted;
        return;
    }
    if (i == target.count && i == base.count) {
        PushComponent(PathComponent(String(kCurrentName, 1)));
        return;
    }
    for (int k = i; k < base.count; ++k) PushComponent(ParentComponent());
    AppendRange(target.items + i, target.count - i);
}

// Unlike RelativeTo, this climbs even when the paths part midway, and the last component of file
// is a file name, not a level. File "C:\a\b\x.txt" and target "C:\a\c\y.txt" share i = 2, climb 4
// - 1 - 2 = 1 level and give "..\c\y.txt".
void Path::RelativeFromFile(const Path& file, const Path& target) {
    const int limit = target.count < file.count ? target.count : file.count;
    const int i = target.LeadingEqualNoCase(file, limit);
    if (i == 0) {
        AppendComponents(target);
        rooted = target.rooted;
        return;
    }
    for (int k = 0; k < file.count - 1 - i; ++k) PushComponent(ParentComponent());
    AppendRange(target.items + i, target.count - i);
}

bool IsUrlText(const String& text) {
    const int32_t n = text.Length();
    if (n <= 3) return false;
    for (int32_t i = 0; i <= n - 3; ++i) {
        if (text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/') return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Disk names

namespace {

// Gives the components of relative the names that the disk has for them. joined grows by one
// component a turn and is looked up at each stage, so the folders on the way must exist too. A
// name that is not found ends the work with false, while components before it may already be
// replaced.
bool ResolveNames(const Path& base, Path& relative, bool narrow) {
    Path joined(base);
    for (int i = 0; i < relative.count; ++i) {
        joined.PushComponent(relative.items[i]);
        // A first component standing alone, such as a drive, is kept as it is without a lookup.
        if (joined.count == 1) continue;
        const WString name = joined.ToWide();
        platform::FindData data;
        platform::FindHandle find = platform::FindFirstFile(
            platform::FileName(name.Data(), static_cast<size_t>(name.Length())), &data);
        if (find == nullptr) return false;
        platform::FindClose(find);
        PathComponent real(WString(data.name, static_cast<int32_t>(data.nameLength)));
        if (narrow) real.NarrowIfLossless();
        relative.items[i] = real;
        joined.items[joined.count - 1] = real;
    }
    return true;
}

}  // namespace

bool ResolveDiskNames(const Path& base, Path& relative) {
    return ResolveNames(base, relative, false);
}

bool ResolveDiskNamesNarrow(const Path& base, Path& relative) {
    return ResolveNames(base, relative, true);
}

}  // namespace runtime
