/*
 * Turns the blocks of a state table into attributes, ranges and links of the CharacterPackage in
 * the compile context. State values, written as numbers or as text run through the script, become
 * StateBits sets or groups in package.stateGroups, and the compiled records point at those groups.
 * The same functions serve the mode form and the state form; package.stateTableForm decides which
 * instruction names count and what a block may leave out. The caller sets the context's mode,
 * range, idle group, script index and group key beforehand, because the blocks take their defaults
 * from them. Problems are reported against the table node, and reading goes on where the rest
 * still makes sense.
 */
#include "character/state_compiler.h"

#include <cmath>
#include <new>

#include "character/character_package.h"
#include "character/events_table.h"
#include "character/package_table_values.h"
#include "character/state_table_reader.h"
#include "geometry/view_setup.h"
#include "script/compiler/expression_compiler.h"
#include "script/compiler/module_compile.h"
#include "script/table/table_node.h"
#include "script/vm/script_image.h"

namespace character {

namespace {

// A negative index from Grow means no room and gives null; otherwise the new slot is constructed
// in place as a default T. The pointer leads into the array's own storage, so fill the item before
// the same array grows again.
template <typename T>
T* AppendItem(baseArray<T>& array) {
    const int at = array.Grow(1);
    return at < 0 ? nullptr : new (&array.data[at]) T();
}

// The name a value gives: a string's text, else its line-form text.
String NameOf(const TableNode& value) {
    if (value.Type() == kScriptString) return String::FromRef(value.value.text.View());
    return value.ValueText();
}

void Report(StateCompileContext& context, const TableNode& node, TextRef text) {
    context.Report(node, text);
}

void Report(StateCompileContext& context, const TableNode& node, const char* prefix, TextRef text) {
    const String line = String::Concat(TextRef(prefix), text);
    context.Report(node, line.View());
}

bool IsModeForm(const StateCompileContext& context) {
    return context.package->stateTableForm == kModeForm;
}

// Reports the instruction when the mode form no longer reads it.
bool ReportIfObsolete(StateCompileContext& context, InstructionPlace place, TextRef name,
                      const TableNode& node, bool hasValue) {
    // In the state form nothing counts as obsolete. On true the caller is done with the
    // instruction: CompileAttribute stops reading its block, while the link compilers skip just
    // this one.
    if (!IsModeForm(context) || !IsObsoleteInstruction(place, name, hasValue)) return false;
    Report(context, node, kMessageObsoleteInstruction, name);
    return true;
}

// The flag named by the first value; -1 (reported) when the table is full.
int32_t FlagOf(StateCompileContext& context, const TableNode& node, const TableNode& value) {
    const String name = NameOf(value);
    const int32_t flag = context.package->FlagIndex(name.View());
    if (flag < 0) Report(context, node, TextRef(kMessageOutOfFlags));
    return flag;
}

// Evaluates every statement of a text value, handing each result to take;
// false when the text did not compile or take refused a result.
template <typename Take>
bool EvaluateStatements(StateCompileContext& context, const TableNode& value, bool keepPlus,
                        Take take) {
    // Each result lives for one turn of the loop. The take callback must copy out what it wants to
    // keep, because ReleaseContents follows at once, after a refusal too. Results taken before a
    // later statement fails are not undone, so a caller that gets false may hold a partly filled
    // list.
    ScriptCompiler host;
    ExpressionCompiler compiler;
    host.CompileExpressions(value.value.text.View(), compiler);
    // "+state" marks a state entered; the parse must keep the prefix.
    compiler.keepUnaryPlus = keepPlus;
    for (const String& message : host.messages) context.Report(value, message.View());
    if (host.messages.count != 0) return false;
    context.script.SetLineFrom(value);
    for (;;) {
        // A negative root stands both for the end of the text and for a parse error; the message
        // count tells them apart.
        const int32_t root = compiler.ParseStatement();
        if (root < 0) {
            // What the parse found wrong is passed on as it was told.
            for (const String& message : host.messages) context.Report(value, message.View());
            return host.messages.count == 0;
        }
        ScriptValue result;
        EvaluateExpressionItem(compiler, result, root, context.script);
        const bool taken = take(result);
        if (!taken) {
            const String text = context.script.ToText(result);
            Report(context, value, kMessageBadArgumentValue, text.View());
        }
        result.ReleaseContents();
        if (!taken) return false;
    }
}

bool IsTextValue(const TableNode& value) {
    return value.Type() == kScriptString || value.Type() == kScriptFormula;
}

void ReportBadValue(StateCompileContext& context, const TableNode& value) {
    const String text = value.ValueText();
    Report(context, value, kMessageBadArgumentValue, text.View());
}

// A number describes the first word of the set bit by bit: 5 sets bits 0 and 2, and -1, converted
// to uint32_t, sets all 32. States beyond that word can't be reached by a number.
StateBits NumberSet(float number) {
    StateBits set;
    set.words[0] = uint32_t(SaturatedInt(number));
    return set;
}

// A copy of a table value that holds nothing of the tree it came from.
void CopyValue(ScriptValue& out, const ScriptValue& value) {
    out.Clear();
    out.type = value.type;
    out.number = value.number;
    if (value.text.Data() != nullptr) out.text = String::FromRef(value.text.View());
}

bool CopyAction(LinkAction& out, const LinkAction& action) {
    out.kind = action.kind;
    out.text = String::FromRef(action.text.View());
    for (const String& name : action.argumentNames) {
        String* copy = AppendItem(out.argumentNames);
        if (copy == nullptr) return false;
        *copy = String::FromRef(name.View());
    }
    for (const LinkArgument& argument : action.argumentValues) {
        LinkArgument* copy = AppendItem(out.argumentValues);
        if (copy == nullptr) return false;
        CopyValue(copy->value, argument.value);
    }
    return true;
}

LinkAction* AddAction(StateLink& link, int32_t kind, TextRef text) {
    LinkAction* action = AppendItem(link.actions);
    if (action == nullptr) return nullptr;
    action->kind = kind;
    action->text.AssignRef(text);
    return action;
}

// ---------------------------------------------------------------------------
// Link instructions

// Hit class codes of the game rules, by the word a block type gives.
struct HitClass {
    const char* name;
    int32_t code;
};

constexpr HitClass kHitClasses[] = {{"miss", 1}, {"soft", 2}, {"hard", 3}, {"final", 4}};

// A word outside the table gives 0, a code no entry uses, so an unknown block type compiles
// without a report. The word "hard" gives 3.
int32_t HitClassOf(TextRef word) {
    for (const HitClass& entry : kHitClasses)
        if (SameText(word, entry.name)) return entry.code;
    return 0;
}

struct NamedAction {
    const char* name;
    int32_t kind;
};

constexpr NamedAction kNameActions[] = {
    {"pose", kLinkPose},
    {"move", kLinkMove},
    {"move3", kLinkMove3},
    {"shoot", kLinkShoot},
    {"control", kLinkControl},
    {"pose_control", kLinkPoseControl},
    {"land_control", kLinkLandControl},
    {"notify", kLinkNotify},
};

// "continue" (and the state form's "link_src"): each state to its slot.
void CompileContinue(StateCompileContext& context, StateLink& link, const TableNode& node,
                     const NodeValues& values) {
    if (values.Count() == 0) {
        Report(context, node, TextRef(kMessageBadArgument));
        return;
    }
    baseArray<StatePair> pairs;
    if (!CompileStateList(context, values.At(0), pairs)) return;
    // One slot for each way of writing a state: plus adds, minus removes, no sign replaces. A plus
    // state and a minus state may stand together and fill two slots. Two plus states are refused,
    // and so is an unsigned state beside a signed one, since replacing and adjusting exclude each
    // other.
    const StateGroup* add = nullptr;
    const StateGroup* remove = nullptr;
    const StateGroup* replace = nullptr;
    bool bad = pairs.count == 0;
    for (const StatePair& pair : pairs) {
        const StateGroup** slot = (pair.options & kStateOptionPlus) != 0    ? &add
                                  : (pair.options & kStateOptionMinus) != 0 ? &remove
                                                                            : &replace;
        if (*slot != nullptr) bad = true;
        *slot = pair.group;
    }
    if (replace != nullptr && (add != nullptr || remove != nullptr)) bad = true;
    // The mode form enters one set of states, not a choice of them.
    if (IsModeForm(context) && replace != nullptr && replace->alternatives.count > 0) bad = true;
    if (bad) {
        Report(context, node, TextRef(kMessageBadArgument));
        return;
    }
    // The link is written only after the checks, so a refused instruction leaves the groups of an
    // earlier one in place. An accepted one sets all three, which clears the slots it does not
    // name.
    link.addGroup = add;
    link.removeGroup = remove;
    link.replaceGroup = replace;
}

void CompileCode(StateCompileContext& context, StateLink& link, const TableNode& node,
                 const NodeValues& values) {
    CharacterPackage& package = *context.package;
    const String name = NameOf(values.At(0));
    const auto has = [&](int32_t index) {
        if (index < 0 || index >= package.scriptImages.count) return false;
        const ScriptImage* image = package.scriptImages[index];
        return image != nullptr && image->FindProgram(name.View()) >= 0;
    };
    // The program may be in the script at the context's index or in script 0; either is enough.
    // The action stores only the name, not the image it was found in, while CompleteLink later
    // records the context's script index in the link.
    if (!has(context.scriptIndex) && !has(0)) {
        Report(context, node, kMessageMissing, name.View());
        return;
    }
    LinkAction* action = AddAction(link, kLinkCode, name.View());
    if (action == nullptr) return;
    // Value 0 is the program's name, so arguments start at 1, and a value without a name is
    // dropped. Names and values stay parallel: if value 1 is unnamed and values 2 and 3 are named,
    // those two land at indexes 0 and 1 of both arrays.
    for (int32_t v = 1; v < values.Count(); ++v) {
        const TextRef argument = values.NameAt(v);
        if (argument.IsEmpty()) continue;
        String* copy = AppendItem(action->argumentNames);
        LinkArgument* value = AppendItem(action->argumentValues);
        if (copy == nullptr || value == nullptr) return;
        copy->AssignRef(argument);
        CopyValue(value->value, values.At(v).value);
    }
}

// The integer a number value truncates to, when it is a number with one
// in int32.
bool WholeNumber(const TableNode& value, int32_t& out) {
    if (!IsNumberValue(value)) return false;
    const double number = value.value.number;
    // The range must be tested before the cast, because converting NaN or an out-of-range double
    // to int32_t is undefined. The cast drops the fraction, so 2.9 gives 2 and -0.5 gives 0; a
    // caller that needs an exact value has to compare the number itself.
    if (!std::isfinite(number) || number < -2147483648.0 || number >= 2147483648.0) return false;
    out = int32_t(number);
    return true;
}

}  // namespace

bool IsObsoleteInstruction(InstructionPlace place, TextRef name, bool hasValue) {
    for (const ObsoleteInstruction& entry : kObsoleteInstructions) {
        if (entry.place != place || !SameText(name, entry.name)) continue;
        // An entry marked onlyWithoutValue matches just the bare instruction. When there is a
        // value the search goes on, since a later entry may still cover the same name.
        if (!entry.onlyWithoutValue || !hasValue) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Value compilers

bool CompileSourceList(StateCompileContext& context, const TableNode& value,
                       baseArray<StateBits>& sets) {
    // A plain number becomes one set without running the script. Text can give several: a number
    // result adds one set, and a state adds its bits or, when its group has alternatives, one set
    // for each, so a group of three alternatives adds three. Signs are not looked at here, and the
    // caller receives bare sets with no link to the groups they came from.
    if (value.Type() == kScriptNumber) return sets.Add(NumberSet(value.value.number)) >= 0;
    if (!IsTextValue(value)) {
        ReportBadValue(context, value);
        return false;
    }
    return EvaluateStatements(context, value, false, [&](const ScriptValue& result) {
        if (result.type == kScriptNumber) {
            sets.Add(NumberSet(result.number));
            return true;
        }
        const StateValue* state = StateScript_package::ValueOf(result);
        if (state == nullptr) return false;
        const StateGroup& group = *state->group;
        if (group.alternatives.count == 0) {
            sets.Add(group.bits);
        } else {
            for (const StateBits& alternative : group.alternatives) sets.Add(alternative);
        }
        return true;
    });
}

bool CompileStateList(StateCompileContext& context, const TableNode& value,
                      baseArray<StatePair>& pairs) {
    // Unlike CompileSourceList, this keeps whole groups together with their sign options, by which
    // CompileContinue and CompileEventHead choose what to do. A number carries no sign, so its
    // options are 0 and it counts as unsigned there.
    CharacterPackage& package = *context.package;
    const int32_t key = context.script.groupKey;
    // Out of group storage is the one way a pair can fail to be made.
    bool made = true;
    const auto add = [&](StateGroup* group, uint32_t options) {
        if (group == nullptr) {
            // Evaluation goes on after this, and however many groups fail, one report follows at
            // the end.
            made = false;
            return;
        }
        pairs.Add(StatePair{group, options});
    };
    if (value.Type() == kScriptNumber) {
        add(GroupForNumber(package.stateGroups, key, TextRef(),
                           NumberSet(value.value.number).words[0]),
            0);
    } else if (!IsTextValue(value)) {
        ReportBadValue(context, value);
        return false;
    } else {
        const bool ok = EvaluateStatements(context, value, true, [&](const ScriptValue& result) {
            if (result.type == kScriptNumber) {
                add(GroupForNumber(package.stateGroups, key, TextRef(),
                                   NumberSet(result.number).words[0]),
                    0);
                return true;
            }
            const StateValue* state = StateScript_package::ValueOf(result);
            if (state == nullptr) return false;
            const uint32_t options = uint32_t(state->sign);
            StateGroup* group = state->group;
            if ((options & kStateOptionDerived) != 0) {
                // The formula's group dies with the formula: keep the
                // package's own group of the same sets.
                const int32_t groupKey = group->key != 0 ? group->key : key;
                // The copy is filed under the group's own key, or under the script's current group
                // key when its own is 0. A choice of sets needs GroupForSets, because the bits
                // alone would lose the alternatives.
                group = group->alternatives.count == 0
                            ? GroupForSet(package.stateGroups, groupKey, TextRef(), group->bits)
                            : GroupForSets(package.stateGroups, groupKey, TextRef(),
                                           group->alternatives.data, group->alternatives.count);
            }
            add(group, options);
            return true;
        });
        if (!ok) return false;
    }
    if (!made) Report(context, value, TextRef(kMessageOutOfGroups));
    return made;
}

// ---------------------------------------------------------------------------
// Attribute blocks

void CompileAttribute(StateCompileContext& context, const TableNode& definition) {
    CharacterPackage& package = *context.package;
    if (context.mode < 0 || context.mode >= package.modes.count) return;
    const bool modeForm = IsModeForm(context);
    StateAttribute attribute;
    attribute.line = definition.SourceLine();
    // In the mode form the block applies to the surrounding range unless a "src" replaces it. The
    // state form starts with no filter, so a block there has to name its "src". The mask starts
    // with all bits set, so without a "filter" instruction it leaves out no state.
    attribute.filter = modeForm ? context.range : nullptr;
    attribute.mask = StateBits::AllSet();

    // Setting stop ends the reading, not the function: the check after the loop still decides, and
    // a block that has a filter by then is added with what was read so far.
    bool stop = false;
    for (int32_t c = 0; c < PairCount(definition) && !stop; ++c) {
        const TextRef name = definition.NameAt(c).View();
        const TableNode& node = definition.ChildAt(c);
        const NodeValues values{node};
        const bool hasValue = values.Count() > 0;
        if (ReportIfObsolete(context, InstructionPlace::kAttribute, name, node, hasValue)) {
            stop = true;
            continue;
        }
        struct MovementBit {
            const char* name;
            uint32_t bit;
        };
        static constexpr MovementBit kMovement[] = {
            {"turn_mode0", kMoveTurnMode0},   {"turn_mode1", kMoveTurnMode1},
            {"target_mode", kMoveTargetMode}, {"auto_fire", kMoveAutoFire},
            {"air_control", kMoveAirControl}, {"gravity", kMoveGravity},
        };
        // Movement names need no value, so they are handled before the check for one. Each sets
        // its own bit, and several of them in a block add up.
        bool movement = false;
        for (const MovementBit& entry : kMovement) {
            if (!SameText(name, entry.name)) continue;
            attribute.movement |= entry.bit;
            movement = true;
        }
        if (movement) continue;
        const bool known = SameText(name, "src") || SameText(name, "filter") ||
                           SameText(name, "reject") || SameText(name, "channel") ||
                           SameText(name, "air_speed") || SameText(name, "body_mass") ||
                           SameText(name, "block_type") || SameText(name, "combo_mode") ||
                           SameText(name, "view_setup") || SameText(name, "store") ||
                           (modeForm && SameText(name, "handler"));
        if (!known) {
            Report(context, node, kMessageUnknownInstruction, name);
            continue;
        }
        if (!hasValue) {
            Report(context, node, TextRef(kMessageBadArgument));
            // Without its states the block has nothing to apply to.
            stop = SameText(name, "src") || SameText(name, "filter");
            continue;
        }
        const TableNode& value = values.At(0);
        if (SameText(name, "src")) {
            baseArray<StateBits> sets;
            if (!CompileSourceList(context, value, sets)) {
                stop = true;
                continue;
            }
            attribute.filter =
                GroupForSets(package.stateGroups, context.mode, TextRef(), sets.data, sets.count);
            if (attribute.filter == nullptr) {
                Report(context, node, TextRef(kMessageOutOfGroups));
                stop = true;
            }
        } else if (SameText(name, "filter")) {
            baseArray<StatePair> pairs;
            if (!CompileStateList(context, value, pairs)) {
                stop = true;
            } else if (pairs.count == 1) {
                // The instruction "filter" fills attribute.mask, while attribute.filter comes from
                // "src" or the range. Exactly one state is accepted; another count is reported and
                // leaves the mask as it was, and reading goes on.
                attribute.mask = pairs[0].group->bits;
            } else {
                Report(context, node, TextRef(kMessageBadArgument));
            }
        } else if (SameText(name, "reject") || SameText(name, "channel")) {
            const int32_t flag = FlagOf(context, node, value);
            if (flag < 0) {
                stop = true;
            } else if (SameText(name, "reject")) {
                attribute.rejectFlags.Set(flag);
            } else {
                attribute.channel = flag;
            }
        } else if (SameText(name, "air_speed") || SameText(name, "body_mass")) {
            StateAttribute::Value& field =
                SameText(name, "air_speed") ? attribute.airSpeed : attribute.bodyMass;
            // The type is kept even when the value is no number, with number set to 0, so text or
            // a formula can still be told from a real 0.
            field.type = value.Type();
            field.number = value.Type() == kScriptNumber ? value.value.number : 0.0f;
        } else if (SameText(name, "block_type")) {
            attribute.blockType = HitClassOf(ValueTextOf(value));
        } else if (SameText(name, "combo_mode")) {
            attribute.comboMode = SameText(ValueTextOf(value), "super") ? 1 : 0;
        } else if (SameText(name, "view_setup")) {
            const String setup = NameOf(value);
            attribute.viewSetup = geometry::EffectEditorRegistry::FindViewSetup(setup.View());
            // An unknown view setup goes to the log and leaves viewSetup null; it is not passed to
            // context.Report as an unknown store entry is.
            if (attribute.viewSetup == nullptr) {
                const String line = String::Concat(TextRef(kMessageMissing), setup.View());
                LogLine(0, line.Data() != nullptr ? line.Data() : "");
            }
        } else if (SameText(name, "store")) {
            const String entry = NameOf(value);
            attribute.store = package.FindAppearEntry(entry.View());
            if (attribute.store < 0) Report(context, node, kMessageMissing, entry.View());
        } else {  // handler
            const String handler = NameOf(value);
            baseArray<ModeHandler>& handlers = package.modes[context.mode].handlers;
            // The attribute holds an index into this mode's handlers. Searching first lets blocks
            // that name the same handler share one entry. A new name goes to the end, so with two
            // handlers present it gets index 2; if the array cannot grow, the index stays -1.
            attribute.handler = -1;
            for (int32_t h = 0; h < handlers.count && attribute.handler < 0; ++h)
                if (handlers[h].name.Equals(handler.View())) attribute.handler = h;
            if (attribute.handler < 0) {
                ModeHandler* added = AppendItem(handlers);
                if (added != nullptr) {
                    added->name = handler;
                    attribute.handler = handlers.count - 1;
                }
            }
        }
    }
    // In the state form this catches a block without a usable "src"; in the mode form it takes a
    // null range as well.
    if (attribute.filter == nullptr) {
        Report(context, definition, TextRef(kMessageMissingRequired));
        return;
    }
    package.modes[context.mode].attributes.Add(attribute);
}

// ---------------------------------------------------------------------------
// Ranges

StateGroup* CompileRange(StateCompileContext& context, const TableNode& definition) {
    // Only the groups of the listed states matter here; their plus and minus options are ignored.
    // A state list that fails to compile ends the whole range with null, while an unknown name or
    // a missing value skips just that instruction.
    CharacterPackage& package = *context.package;
    baseArray<StateGroup*> groups;
    for (int32_t c = 0; c < PairCount(definition); ++c) {
        const TextRef name = definition.NameAt(c).View();
        const TableNode& node = definition.ChildAt(c);
        if (!SameText(name, "range")) {
            Report(context, node, kMessageUnknownInstruction, name);
            continue;
        }
        const NodeValues values{node};
        if (values.Count() == 0) {
            Report(context, node, TextRef(kMessageBadArgument));
            continue;
        }
        baseArray<StatePair> pairs;
        if (!CompileStateList(context, values.At(0), pairs)) return nullptr;
        for (const StatePair& pair : pairs) groups.Add(pair.group);
    }
    // A single group is answered as it stands, with no new one made. Otherwise the sets are
    // flattened into one list of alternatives: a plain group beside one with two alternatives
    // gives three sets.
    if (groups.count == 1) return groups[0];
    baseArray<StateBits> sets;
    for (const StateGroup* group : groups) {
        if (group->alternatives.count == 0) {
            sets.Add(group->bits);
        } else {
            for (const StateBits& alternative : group->alternatives) sets.Add(alternative);
        }
    }
    StateGroup* range = GroupForSets(package.stateGroups, context.script.groupKey, TextRef(),
                                     sets.data, sets.count);
    if (range == nullptr) Report(context, definition, TextRef(kMessageOutOfGroups));
    return range;
}

// ---------------------------------------------------------------------------
// Links

namespace {

// A new link of the definition, appended to the package's links; its
// index, -1 when memory runs out.
int32_t NewLink(CharacterPackage& package, const TableNode& definition, baseArray<int32_t>& made) {
    StateLink* link = AppendItem(package.stateLinks);
    if (link == nullptr) return -1;
    link->line = definition.SourceLine();
    // The index goes into made as well, through which CompileLink finds the link again to finish
    // it once the whole block has been read.
    const int32_t index = package.stateLinks.count - 1;
    if (made.Add(index) < 0) return -1;
    return index;
}

// The state form's "link": from the idle group, or from the first state to
// the second.
void CompileLinkHead(StateCompileContext& context, const TableNode& definition,
                     const TableNode& node, const NodeValues& values, baseArray<int32_t>& made) {
    CharacterPackage& package = *context.package;
    baseArray<StatePair> pairs;
    if (!CompileStateList(context, values.At(0), pairs)) return;
    const int32_t index = NewLink(package, definition, made);
    if (index < 0) return;
    StateLink& link = package.stateLinks[index];
    if (pairs.count == 1) {
        link.source = context.idle;
        link.target = pairs[0].group;
    } else if (pairs.count == 2) {
        link.source = pairs[0].group;
        link.target = pairs[1].group;
    } else {
        Report(context, node, TextRef(kMessageBadArgument));
    }
}

// The mode form's "event": a link from the current range on a command, or
// on states entered ("+") or left ("-").
void CompileEventHead(StateCompileContext& context, const TableNode& definition,
                      const TableNode& node, const NodeValues& values, baseArray<int32_t>& made) {
    CharacterPackage& package = *context.package;
    baseArray<StatePair> pairs;
    if (!CompileStateList(context, values.At(0), pairs)) return;
    if (pairs.count != 1) {
        Report(context, node, TextRef(kMessageBadArgument));
        return;
    }
    const int32_t index = NewLink(package, definition, made);
    if (index < 0) return;
    StateLink& link = package.stateLinks[index];
    link.source = context.range;
    link.target = pairs[0].group;
    // The sign picks the kind, and an unsigned state is a command. CompileLink reads the kind
    // later to supply the exit state where the block gives none.
    link.kind = (pairs[0].options & kStateOptionPlus) != 0    ? kLinkKindEntered
                : (pairs[0].options & kStateOptionMinus) != 0 ? kLinkKindLeft
                                                              : kLinkKindCommand;
}

void CompileFilterHead(StateCompileContext& context, StateLink& link, const TableNode& node,
                       const NodeValues& values) {
    baseArray<StatePair> pairs;
    if (!CompileStateList(context, values.At(0), pairs)) return;
    // CompileLink passes its template here, so the masks reach each link of the block, even one
    // whose head stands earlier. One state masks both ends; two mask the source and the target, in
    // that order.
    if (pairs.count == 1) {
        link.sourceMask = pairs[0].group->bits;
        link.targetMask = pairs[0].group->bits;
    } else if (pairs.count == 2) {
        link.sourceMask = pairs[0].group->bits;
        link.targetMask = pairs[1].group->bits;
    } else {
        Report(context, node, TextRef(kMessageBadArgument));
    }
}

// Gives a link of the definition what its template holds.
void CompleteLink(StateCompileContext& context, const StateLink& from, int32_t index) {
    CharacterPackage& package = *context.package;
    // Line, source, target and kind stay as the head set them; the rest is overwritten from the
    // template. Each link of a debug definition is also listed by index in package.debugLinks.
    if ((from.flags & kLinkFlagDebug) != 0) package.debugLinks.Add(index);
    StateLink& link = package.stateLinks[index];
    link.flags = from.flags;
    link.id = from.id;
    link.sourceMask = from.sourceMask;
    link.targetMask = from.targetMask;
    link.addGroup = from.addGroup;
    link.removeGroup = from.removeGroup;
    link.replaceGroup = from.replaceGroup;
    link.stateGroup = from.stateGroup;
    link.rejectFlags = from.rejectFlags;
    link.switchFlag = from.switchFlag;
    link.acceptedState = from.acceptedState;
    link.acceptedValue = from.acceptedValue;
    link.actions.clear();
    // Each link gets its own copies of the actions, their texts and arguments, since the template
    // goes away when CompileLink returns. A failed copy ends the list there, but the link is still
    // given its script.
    for (const LinkAction& action : from.actions) {
        LinkAction* copy = AppendItem(link.actions);
        if (copy == nullptr || !CopyAction(*copy, action)) break;
    }
    link.script = context.scriptIndex;
}

}  // namespace

void CompileLink(StateCompileContext& context, const TableNode& definition) {
    CharacterPackage& package = *context.package;
    const bool modeForm = IsModeForm(context);
    const int32_t key = context.script.groupKey;
    // Heads make their links at once, while the other instructions gather in this template, which
    // is copied over after the loop. An instruction therefore counts for all links of its block
    // wherever it stands: two "event" heads and one "pose" give two links, each with that pose.
    StateLink templ;
    baseArray<int32_t> made;
    for (int32_t c = 0; c < PairCount(definition); ++c) {
        const TextRef name = definition.NameAt(c).View();
        const TableNode& node = definition.ChildAt(c);
        const NodeValues values{node};
        // The word "event" is a head in the mode form but an ordinary instruction in the state
        // form. The words "link" and "filter" are heads in the state form only; in the mode form
        // they go on to CompileLinkInstruction, which knows neither.
        const bool head =
            modeForm ? SameText(name, "event") : SameText(name, "link") || SameText(name, "filter");
        if (ReportIfObsolete(context, InstructionPlace::kLinkHead, name, node,
                             values.Count() > 0)) {
            continue;
        }
        if (!head) {
            CompileLinkInstruction(context, templ, name, node, key);
            continue;
        }
        if (values.Count() == 0) {
            Report(context, node, TextRef(kMessageBadArgument));
        } else if (SameText(name, "event")) {
            CompileEventHead(context, definition, node, values, made);
        } else if (SameText(name, "link")) {
            CompileLinkHead(context, definition, node, values, made);
        } else {
            CompileFilterHead(context, templ, node, values);
        }
    }
    for (const int32_t index : made) {
        CompleteLink(context, templ, index);
        if (!modeForm) continue;
        StateLink& link = package.stateLinks[index];
        // Any of the three groups means that a "continue" was compiled, and it wins. Without one,
        // the event itself supplies the exit: a link on entering a state adds that state, and one
        // on leaving it removes it. A command has no such default, so it is reported.
        if (link.addGroup != nullptr || link.removeGroup != nullptr ||
            link.replaceGroup != nullptr) {
            continue;
        }
        if (link.kind == kLinkKindCommand) {
            Report(context, definition, TextRef(kMessageExitStateMissing));
        } else if (link.kind == kLinkKindEntered) {
            link.addGroup = link.target;
        } else if (link.kind == kLinkKindLeft) {
            link.removeGroup = link.target;
        }
    }
}

void CompileLinkInstruction(StateCompileContext& context, StateLink& link, TextRef name,
                            const TableNode& node, int32_t key) {
    CharacterPackage& package = *context.package;
    const bool modeForm = IsModeForm(context);
    const NodeValues values{node};
    const bool hasValue = values.Count() > 0;
    if (ReportIfObsolete(context, InstructionPlace::kLinkInstruction, name, node, hasValue)) return;
    // State lists compiled below file their groups under the script's group key, so it is switched
    // to the caller's key for this instruction and put back at the end. The branches run through
    // to that line; a return added between would leave the wrong key for whatever is compiled
    // next.
    const int32_t savedKey = context.script.groupKey;
    context.script.groupKey = key;

    if (SameText(name, "continue") || (!modeForm && SameText(name, "link_src"))) {
        CompileContinue(context, link, node, values);
    } else if (SameText(name, "state")) {
        baseArray<StateBits> sets;
        if (!hasValue) {
            Report(context, node, TextRef(kMessageBadArgument));
        } else if (CompileSourceList(context, values.At(0), sets)) {
            // The link holds a single set here, so one state whose group has two alternatives is
            // refused just like a list of two states.
            if (sets.count != 1) {
                Report(context, node, TextRef(kMessageBadArgument));
            } else if (StateGroup* group =
                           GroupForSet(package.stateGroups, key, TextRef(), sets[0])) {
                link.stateGroup = group;
            } else {
                Report(context, node, TextRef(kMessageOutOfGroups));
            }
        }
    } else if (SameText(name, "debug")) {
        link.flags |= kLinkFlagDebug;
    } else if (SameText(name, "reject") && !hasValue) {
        // Only the bare word sets this flag. It has to be caught before the general check for a
        // missing value; with a value, "reject" names a flag and is handled further down.
        link.flags |= kLinkFlagReject;
    } else {
        // The names in kNameActions and "mode" share one path, where the first value's name
        // becomes the action's text. The names that need their own handling keep -1.
        int32_t nameAction = -1;
        for (const NamedAction& entry : kNameActions)
            if (SameText(name, entry.name)) nameAction = entry.kind;
        if (SameText(name, "mode")) nameAction = kLinkMode;
        const bool known = nameAction >= 0 || SameText(name, "code") ||
                           SameText(name, "align_none") || SameText(name, "align_ground") ||
                           SameText(name, "event") || SameText(name, "hold") ||
                           SameText(name, "switch") || SameText(name, "reject") ||
                           SameText(name, "accept") || SameText(name, "id");
        if (!known) {
            Report(context, node, kMessageUnknownInstruction, name);
        } else if (!hasValue) {
            Report(context, node, TextRef(kMessageBadArgument));
        } else if (nameAction >= 0) {
            AddAction(link, nameAction, NameOf(values.At(0)).View());
        } else if (SameText(name, "code")) {
            CompileCode(context, link, node, values);
        } else if (SameText(name, "align_none") || SameText(name, "align_ground")) {
            const bool none = SameText(name, "align_none");
            int32_t number = -1;
            // The comparison uses the number as written, not the truncated one: "align_none" acts
            // on exactly 1 and "align_ground" on exactly 0. A value of 1.5 truncates to 1 but
            // fails the comparison, and like other values it adds no action and gives no report.
            if (WholeNumber(values.At(0), number) && values.At(0).value.number == (none ? 1 : 0))
                AddAction(link, none ? kLinkAlignNone : kLinkAlignGround, TextRef());
        } else if (SameText(name, "event")) {
            const String text = NameOf(values.At(0));
            EventName event;
            ParseEventName(event, text.View(), package.flagNames);
            // Only the kEventAir1 kind without an index becomes an action, and it needs no text.
            // Other events, and this kind with an index, are reported.
            if (event.kind == kEventAir1 && event.index < 0) {
                AddAction(link, kLinkEvent, TextRef());
            } else {
                Report(context, node, kMessageEventNotSupported, text.View());
            }
        } else if (SameText(name, "hold")) {
            int32_t bit = 0;
            // Bits 0 to 7 go into the same rejectFlags that "reject" fills by flag name. The range
            // is tested after truncation, so 7.5 counts as 7, while 8 is passed over without a
            // report.
            if (WholeNumber(values.At(0), bit) && bit >= 0 && bit <= 7) link.rejectFlags.Set(bit);
        } else if (SameText(name, "switch") || SameText(name, "reject")) {
            // FlagOf has already reported a failure. A second "switch" replaces the first, whereas
            // the flags of several "reject" lines add up.
            const int32_t flag = FlagOf(context, node, values.At(0));
            if (flag >= 0 && SameText(name, "switch")) link.switchFlag = flag;
            if (flag >= 0 && SameText(name, "reject")) link.rejectFlags.Set(flag);
        } else if (SameText(name, "accept")) {
            const String text = NameOf(values.At(0));
            ScriptValue found;
            // The name is resolved directly instead of being run as a list of statements, so it
            // stands for one value. A name that resolves to something other than a state is
            // reported like one that does not resolve. The accepted value changes only when a
            // second value is given.
            const bool resolved = context.script.ResolveName(found, text.View());
            const StateValue* state = resolved ? StateScript_package::ValueOf(found) : nullptr;
            if (state == nullptr) {
                Report(context, node, TextRef(kMessageInvalidState));
            } else {
                link.acceptedState = state->group;
                if (values.Count() >= 2) link.acceptedValue = ValueNumberOf(values.At(1));
            }
            found.ReleaseContents();
        } else {  // id
            link.id = LinkIdIndex(package, NameOf(values.At(0)).View());
        }
    }
    context.script.groupKey = savedKey;
}

}  // namespace character
