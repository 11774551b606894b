// The animation table: groups of animations, the phase and transform
// alignments between groups, and per-animation option rows.
#include <new>

#include "character/animation_request.h"
#include "character/character_package.h"
#include "character/package_table_values.h"
#include "script/table/table_node.h"

namespace character {

namespace {

constexpr const char* kGroupMark = "\\group";
constexpr const char* kAlignPhase = "align_phase";
constexpr const char* kAlignTransform = "align_transform";
// Group bits wrap: group 32 shares bit 0 with group 0.
constexpr int32_t kGroupBits = 32;

int32_t ValueCount(const TableNode& node) {
    return node.Count() < node.names.count ? node.Count() : node.names.count;
}

bool Contains(TextRef text, const char* part) {
    const TextRef p(part);
    for (int32_t i = 0; i + p.length <= text.length; ++i)
        if (SameText(TextRef(text.data + i, p.length), p)) return true;
    return false;
}

// The group named exactly name among those this table defined; -1 when none.
int32_t FindLocalGroup(const baseArray<TextRef>& groups, TextRef name) {
    for (int32_t i = 0; i < groups.count; ++i)
        if (SameText(groups[i], name)) return i;
    return -1;
}

// The two groups an entry names; false when it names fewer or one is not
// defined (yet).
bool GroupPair(const baseArray<TextRef>& groups, const TableNode& entry, int32_t& first,
               int32_t& second) {
    if (ValueCount(entry) < 2) return false;
    first = FindLocalGroup(groups, ValueTextOf(entry.ChildAt(0)));
    second = FindLocalGroup(groups, ValueTextOf(entry.ChildAt(1)));
    return first >= 0 && second >= 0;
}

void ReadPhaseAlignment(CharacterPackage& package, const baseArray<TextRef>& groups,
                        const TableNode& row) {
    baseArray<float> from;
    baseArray<float> to;
    int32_t e = 0;
    // The leading entries of numbers are the points of the curve; one
    // without its second number adds nothing.
    for (; e < row.Count() && ValueCount(row.ChildAt(e)) > 0 &&
           IsNumberValue(row.ChildAt(e).ChildAt(0));
         ++e) {
        const TableNode& point = row.ChildAt(e);
        if (ValueCount(point) < 2) continue;
        from.Add(ValueNumberOf(point.ChildAt(0)));
        to.Add(ValueNumberOf(point.ChildAt(1)));
    }
    for (; e < row.Count(); ++e) {
        int32_t first = -1;
        int32_t second = -1;
        if (!GroupPair(groups, row.ChildAt(e), first, second)) continue;
        const int32_t at = package.phaseAlignments.Grow(1);
        if (at < 0) continue;
        PhaseAlignment& alignment = *new (&package.phaseAlignments[at]) PhaseAlignment();
        if (from.count > 0) {
            alignment.from.AddRange(from.count, from.data);
            alignment.to.AddRange(to.count, to.data);
        }
        alignment.firstGroup = first;
        alignment.secondGroup = second;
    }
}

}  // namespace

void CharacterPackage::ReadAnimationTable(const DataTable& table) {
    const TableNode& root = table.root;
    // Group names are views into the table, which outlives this read.
    baseArray<TextRef> groups;
    for (int32_t r = 0; r < ValueCount(root); ++r) {
        const TextRef name = root.NameAt(r).View();
        const TableNode& row = root.ChildAt(r);
        if (Contains(name, kGroupMark)) {
            const int32_t slash = name.FindChar('\\');
            const int32_t number = groups.count;
            groups.Add(TextRef(name.data, slash));
            const uint32_t bit = 1u << (number % kGroupBits);
            for (int32_t e = 0; e < row.Count(); ++e) {
                if (ValueCount(row.ChildAt(e)) == 0) continue;
                const int32_t a = FindAnimation(ValueTextOf(row.ChildAt(e).ChildAt(0)), animations);
                if (a >= 0) animations[a].groupMask |= bit;
            }
        } else if (SameText(name, kAlignPhase)) {
            ReadPhaseAlignment(*this, groups, row);
        } else if (SameText(name, kAlignTransform)) {
            for (int32_t e = 0; e < row.Count(); ++e) {
                TransformAlignment pair;
                if (GroupPair(groups, row.ChildAt(e), pair.firstGroup, pair.secondGroup))
                    transformAlignments.Add(pair);
            }
        } else {
            for (int32_t e = 0; e < row.Count(); ++e) {
                if (ValueCount(row.ChildAt(e)) == 0) continue;
                const int32_t a = FindAnimation(ValueTextOf(row.ChildAt(e).ChildAt(0)), animations);
                if (a >= 0) ParseAnimationOptions(name, animations[a]);
            }
        }
    }
}

}  // namespace character
