/*
 * Fills one mode of a character package from its definition table. The standard state names of the
 * package's form are declared first, each as a group in the mode's state groups; then the
 * definition's keys are walked in order and each recognised key writes its part of the StateMode.
 * Key values go through one small wrapper that treats a single value and a list alike, and words
 * turn into bits or numbers through the constant tables. Unknown keys and words are passed over
 * silently; only a view set-up that can't be found is logged.
 */
#include "character/mode_keys.h"

#include <iterator>
#include <new>

#include "character/character_package.h"
#include "character/package_table_values.h"
#include "character/state_table_reader.h"
#include "geometry/view_setup.h"
#include "script/table/table_node.h"

namespace character {

namespace {

struct NamedBit {
    const char* name;
    int32_t bit;  // -1: no bit
};

// The standard names of each form, in the order they are declared.
constexpr NamedBit kStateFormNames[] = {
    {"idle", -1},    {"fw", 0},         {"bk", 1},       {"lt", 2},         {"rt", 3},
    {"fast", 5},     {"slow", 6},       {"fall", 7},     {"land", 8},       {"turn", 13},
    {"jump", 9},     {"jump_a", 10},    {"crouch", 11},  {"cover", 12},     {"die", 31},
    {"action1", 20}, {"action1_a", 21}, {"action2", 22}, {"action2_a", 23},
};
// Names shared with the state form keep the same bits. This form adds move at bit 4 and has no
// fast, slow, crouch, cover or "_a" names.
constexpr NamedBit kModeFormNames[] = {
    {"idle", -1}, {"fw", 0},       {"bk", 1},       {"lt", 2},    {"rt", 3},
    {"move", 4},  {"fall", 7},     {"land", 8},     {"turn", 13}, {"jump", 9},
    {"die", 31},  {"action1", 20}, {"action2", 22},
};

struct NamedValue {
    const char* name;
    uint32_t value;
};

constexpr NamedValue kActionFlags[] = {
    {"move", 1},  {"jump", 2},   {"die", 8},      {"crouch", 16}, {"cover", 32},
    {"fast", 64}, {"slow", 128}, {"turn", 0x100}, {"fall", 512},
};
constexpr NamedValue kTriggerFlags[] = {{"crouch", 0x10}, {"cover", 0x20}};
// Both heavy entries contain the fire bit: 0x21 is 0x20 with 1, and 0x81 is 0x80 with 1. A test
// for fire alone therefore also matches them.
constexpr NamedValue kActionMasks[] = {
    {"fire", 1},   {"melee", 2},         {"combo", 4},          {"block", 8},
    {"aim", 0x10}, {"fire_heavy", 0x21}, {"fire_heavy2", 0x81},
};
// These are plain numbers, not bits to combine (5 would overlap 4), so they are looked up one at a
// time.
constexpr NamedValue kImpactClasses[] = {{"light", 2}, {"middle", 4}, {"hard", 5},
                                         {"lay", 6},   {"vacuum", 7}, {"steam", 8}};

// On a miss the value is left untouched, so the caller must look at the result before using it.
template <size_t N>
bool Lookup(const NamedValue (&table)[N], TextRef name, uint32_t& value) {
    for (const NamedValue& entry : table) {
        if (!SameText(name, entry.name)) continue;
        value = entry.value;
        return true;
    }
    return false;
}

// A key's values: its children, or the key itself when it is one value.
struct Values : NodeValues {
    float FirstNumber() const { return Count() > 0 ? ValueNumberOf(At(0)) : 0.0f; }
    // Words add up whatever their order or repetition: "move" and "jump" from kActionFlags give 1
    // | 2 = 3. A word not in the table adds nothing.
    uint32_t Bits(const NamedValue* table, size_t n) const {
        uint32_t bits = 0;
        for (int32_t i = 0; i < Count(); ++i) {
            const TextRef text = ValueTextOf(At(i));
            for (size_t k = 0; k < n; ++k)
                if (SameText(text, table[k].name)) bits |= table[k].value;
        }
        return bits;
    }
};

template <size_t N>
uint32_t BitsOf(const Values& values, const NamedValue (&table)[N]) {
    return values.Bits(table, N);
}

void DeclareNames(CharacterPackage& package, int32_t key, const NamedBit* names, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // A name with bit -1 is still declared, with no bit set here, so "idle" can be found by
        // name like the others.
        StateBits set;
        if (names[i].bit >= 0) set.Set(names[i].bit);
        GroupForSet(package.stateGroups, key, TextRef(names[i].name), set);
    }
}

// Reads one admit key, which fills either the light or the middle pair of limits. Without a
// recognised type the light pair is written.
void ReadAdmission(StateMode& mode, const Values& values) {
    int32_t column = 0;
    for (int32_t i = 0; i < values.Count(); ++i) {
        if (!SameText(values.NameAt(i), "type")) continue;
        const TextRef type = ValueTextOf(values.At(i));
        if (SameText(type, "light")) column = 0;
        if (SameText(type, "middle")) column = 1;
    }
    // The type is settled in a pass of its own, so "t" and "n" land in the right column even when
    // they stand before "type".
    for (int32_t i = 0; i < values.Count(); ++i) {
        const TextRef name = values.NameAt(i);
        const float number = ValueNumberOf(values.At(i));
        if (SameText(name, "t"))
            (column == 0 ? mode.admitLightTime : mode.admitMiddleTime) = number;
        if (SameText(name, "n"))
            (column == 0 ? mode.admitLightCount : mode.admitMiddleCount) = number;
    }
}

}  // namespace

void ReadModeKeys(CharacterPackage& package, const TableNode& definition,
                  StateCompileContext& context) {
    const int32_t key = context.mode;
    if (key < 0 || key >= package.modes.count) return;
    if (package.stateTableForm == kModeForm)
        DeclareNames(package, key, kModeFormNames, std::size(kModeFormNames));
    else
        DeclareNames(package, key, kStateFormNames, std::size(kStateFormNames));
    // Names and children are counted separately; the smaller count keeps both lookups in range.
    const int32_t count =
        definition.Count() < definition.names.count ? definition.Count() : definition.names.count;
    for (int32_t c = 0; c < count; ++c) {
        StateMode& mode = package.modes[key];
        const TextRef name = definition.NameAt(c).View();
        const Values values{{definition.ChildAt(c)}};
        if (SameText(name, "actions")) {
            // Flag keys are joined to what the mode holds, so a repeated key adds bits, while a
            // repeated number key replaces the earlier number.
            mode.actionFlags |= BitsOf(values, kActionFlags);
        } else if (SameText(name, "triggers")) {
            mode.triggerFlags |= BitsOf(values, kTriggerFlags);
        } else if (SameText(name, "action1")) {
            mode.action1Mask |= BitsOf(values, kActionMasks);
        } else if (SameText(name, "action2")) {
            mode.action2Mask |= BitsOf(values, kActionMasks);
        } else if (SameText(name, "turn_speed")) {
            mode.turnSpeed = values.FirstNumber();
        } else if (SameText(name, "turn")) {
            for (int32_t i = 0; i < values.Count(); ++i) {
                if (SameText(values.NameAt(i), "speed"))
                    mode.turnSpeed = ValueNumberOf(values.At(i));
                // The start angle is written as a fraction of a half turn: 0.5 stores half of
                // kHalfTurn.
                if (SameText(values.NameAt(i), "start"))
                    mode.turnStart = ValueNumberOf(values.At(i)) * kHalfTurn;
            }
        } else if (SameText(name, "brake_delay")) {
            mode.brakeDelay = values.FirstNumber();
        } else if (SameText(name, "view_distance")) {
            mode.viewDistance = values.FirstNumber();
        } else if (SameText(name, "view_setup")) {
            const TextRef setup = values.Count() > 0 ? ValueTextOf(values.At(0)) : TextRef();
            mode.viewSetup = geometry::EffectEditorRegistry::FindViewSetup(setup);
            if (mode.viewSetup == nullptr) {
                TextBuilder line;
                line.SetFormat(TextRef("missing: %s"));
                line.ArgText(setup);
                LogErrorLine(line);
            }
        } else if (SameText(name, "admit")) {
            ReadAdmission(mode, values);
        } else if (SameText(name, "admit_actions")) {
            // Here the name of each value is the impact class and its text is the state: light =
            // "x" adds the group of "x" with impact 2.
            for (int32_t i = 0; i < values.Count(); ++i) {
                uint32_t impact = 0;
                if (!Lookup(kImpactClasses, values.NameAt(i), impact)) continue;
                // A key whose bits are all used gives the pair a null group.
                StateGroup* group = NewNamedState(package.stateGroups, key,
                                                  ValueTextOf(values.At(i)), context.Counter(key));
                package.modes[key].hitReactions.Add(HitReaction{group, int32_t(impact)});
            }
        }
    }
}

}  // namespace character
