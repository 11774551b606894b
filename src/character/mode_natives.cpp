// The character natives of modes and switches, direction matches, kills,
// actions, commands and forced states.
#include <cmath>

#include "character/appear_action.h"
#include "character/character_package.h"
#include "character/script_character_support.h"
#include "character/weapon_state.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "runtime/base/mt_random.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value_node.h"

namespace character {

namespace {

constexpr float kPi = 3.14159265358979f;

// Switch-word bits of a package link.
constexpr uint32_t kLinkRejected = 1;
constexpr uint32_t kLinkHidden = 2;
// Rejected modes are kept as one bit each in a 32-bit word, so only modes 0 to 31 can be rejected.
constexpr int32_t kModeMaskBits = 32;

// The turn words the script reads and clears (the state machine's turn
// flag in a package of the state form).
constexpr uint32_t kStateFormTurn = 0x2000;

// The direction codes, their headings and words.
struct DirectionCode {
    // The four main codes are single bits (1 F, 2 B, 4 L, 8 R) and a diagonal is the sum of its
    // sides: 9 is F with R, 6 is B with L.
    int32_t code;
    // In radians, positive towards the right and negative towards the left.
    float heading;
    const char* word;
};
constexpr DirectionCode kDirectionCodes[] = {
    {1, 0.0f, "F"}, {9, kPi / 4, "FR"},      {8, kPi / 2, "R"},  {10, 3 * kPi / 4, "BR"},
    {2, kPi, "B"},  {6, -3 * kPi / 4, "BL"}, {4, -kPi / 2, "L"}, {5, -kPi / 4, "FL"},
};

// Gives the first match or -1. The index matters beyond the search: link words and event table
// switches are stored in the character's state at the same index as the name.
int32_t IndexOfName(const baseArray<String>& names, TextRef name) {
    for (int32_t i = 0; i < names.count; ++i)
        if (names[i].Equals(name)) return i;
    return -1;
}

// The named mode's index; reports "missing: " when wanted.
int32_t ModeIndex(NativeCall* call, Character& c, TextRef name, bool report) {
    // A character without a package counts as not having the mode, so it takes the same path as an
    // unknown name.
    const int32_t mode = c.package != nullptr ? c.package->FindModeIndex(name) : -1;
    if (mode < 0 && report) Report(call, kMsgMissing, name);
    return mode;
}

// The group of the current mode of that name; reports "missing: ".
const StateGroup* CurrentGroup(NativeCall* call, Character& c, TextRef name) {
    // Names are looked up within the current mode only, so the same name can succeed in one mode
    // and be reported as missing in another.
    const StateGroup* group =
        c.package != nullptr ? c.package->FindGroup(c.currentMode, name) : nullptr;
    if (group == nullptr) Report(call, kMsgMissing, name);
    return group;
}

// Common part of the three link natives. With replace the word becomes exactly the given bits;
// otherwise they are added to those already set, so a link can be rejected and hidden at once (1 |
// 2 = 3).
void SetLinkWord(NativeCall* call, uint32_t bits, bool replace) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->package == nullptr) return;
    const TextRef name = TextArgument(call, 1);
    const int32_t link = IndexOfName(c->package->linkNames, name);
    if (link < 0) {
        Report(call, kMsgMissing, name);
        return;
    }
    baseArray<uint32_t>& words = c->state.linkIdWords;
    if (link >= words.count) {
        // The word array grows only as far as the highest link touched. For link 3 with one word
        // present, it grows by 3 and words 1 to 3 are zeroed, which means neither rejected nor
        // hidden. If growing fails, nothing is changed.
        const int32_t old = words.count;
        if (words.Grow(link + 1 - old) < 0) return;
        for (int32_t i = old; i < words.count; ++i) words[i] = 0;
    }
    words[link] = replace ? bits : words[link] | bits;
}

void SetModeRejected(NativeCall* call, bool rejected) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return;
    const int32_t mode = ModeIndex(call, *c, TextArgument(call, 1), true);
    // A shift by 32 or more is undefined for a 32-bit word, so higher modes are left alone,
    // without a report.
    if (mode < 0 || mode >= kModeMaskBits) return;
    if (rejected)
        c->state.rejectedModes |= 1u << mode;
    else
        c->state.rejectedModes &= ~(1u << mode);
}

// One shared bit is enough; the sets need not be equal. A set without bits meets nothing, not even
// another empty set.
bool Meets(const StateBits& a, const StateBits& b) {
    for (int32_t w = 0; w < kStateWords; ++w)
        if ((a.words[w] & b.words[w]) != 0) return true;
    return false;
}

// The result points into the package's own action array, so it is only good while that array stays
// as it is.
const CharacterAction* FindAction(NativeCall* call, Character& c, TextRef name) {
    if (c.package != nullptr)
        for (const CharacterAction& action : c.package->actions)
            if (action.name.Equals(name)) return &action;
    Report(call, kMsgMissing, name);
    return nullptr;
}

}  // namespace

// The direction codes of an array argument, as integers.
int32_t ReadDirectionCodes(NativeCall* call, int32_t i, int32_t (&codes)[kMaxDirectionCodes]) {
    // No array means no codes, and MatchDirectionWord then returns its default, empty text.
    if (i >= call->argumentCount || call->arguments[i].type != kScriptArray) return 0;
    int32_t n = 0;
    for (const ScriptElementSlot& slot : call->arguments[i].elements) {
        if (n == kMaxDirectionCodes) break;
        const ScriptValueNode* node = slot.node;
        // An element that isn't a number still takes its place as code 0, so the positions in the
        // output match those in the script's array.
        codes[n++] =
            node != nullptr && node->type == kScriptNumber ? SaturatedInteger(node->number) : 0;
    }
    return n;
}

// A world direction in the frame of the character's root joint.
Vector3f RootLocalDirection(const Character& c, const Vector3f& world) {
    // Without a root joint there is no frame to turn into, and the world direction is returned as
    // it came.
    const Transform3d* root = c.model != nullptr ? c.model->JointTransform(0) : nullptr;
    if (root == nullptr) return world;
    Transform3d inverse;
    // Only the axes are inverted because a direction has no position: the joint's place in the
    // world must not shift it.
    inverse.SetInverseOfAxesOnly(*root);
    Vector3f local = world;
    inverse.RotateVector(local);
    return local;
}

// Scores each code by the dot product of the local direction with the code's heading, turned by
// the jitter, and returns the word of the best. Heading 0 looks along +z and R along -x. With
// codes {1, 8}, local (-1, 0, 0) and no jitter, F scores 0 and R scores 1, so "R" is returned.
TextRef MatchDirectionWord(const int32_t* codes, int32_t count, const Vector3f& local,
                           float jitter) {
    TextRef best;
    float bestScore = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        // A code not in the table keeps heading 0 and an empty word but is scored all the same, so
        // it can win and yield empty text.
        float heading = 0.0f;
        const char* word = "";
        for (const DirectionCode& d : kDirectionCodes) {
            if (d.code != codes[i]) continue;
            heading = d.heading;
            word = d.word;
        }
        const float turned = heading + jitter;
        const float score = -local.x * std::sin(turned) + local.z * std::cos(turned);
        // The first code is taken whatever its score, because all scores may be negative. Later
        // ones must be strictly better, so on a tie the earlier code in the script's array stays.
        if (i == 0 || score > bestScore) {
            bestScore = score;
            best = TextRef(word);
        }
    }
    return best;
}

// Answers the character's main script module. Without a character or module the result is not
// written.
int32_t ScriptOf(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c != nullptr && c->mainModule != nullptr && call->result != nullptr)
        call->result->SetObject(kScriptModuleType, c->mainModule);
    return 0;
}

int32_t ModeName(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->package == nullptr) return 0;
    // The current mode may lie outside the package's modes; then no name is answered.
    if (c->currentMode >= 0 && c->currentMode < c->package->modes.count)
        AnswerText(call, c->package->modes[c->currentMode].name.View());
    return 0;
}

int32_t SelectModeNative(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // An unknown mode is ignored without a report, unlike in the natives that reject or enable
    // modes.
    const int32_t mode = ModeIndex(call, *c, TextArgument(call, 1), false);
    if (mode >= 0) c->SelectMode(mode, NumberArgument(call, 2) != 0.0f);
    return 0;
}

int32_t WriteAppearMode(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->package == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    // RestartMode is given an index into the package's appear entries, not a mode index, so the
    // name is looked up among those entries.
    const int32_t entry = c->package->FindAppearEntry(name);
    if (entry < 0) {
        Report(call, kMsgMissing, name);
        return 0;
    }
    c->RestartMode(entry);
    return 0;
}

int32_t ResetAppearMode(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    // Entry 0 is the default start, and the count is checked first because a package may have no
    // entries.
    if (c != nullptr && c->package != nullptr && c->package->appearEntries.count > 0)
        c->RestartMode(0);
    return 0;
}

// Not the appear entries' restart: the named mode entered with force, the
// pending transition kept.
int32_t RestartModeNative(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const int32_t mode = ModeIndex(call, *c, TextArgument(call, 1), false);
    if (mode < 0) return 0;
    // The pending mode is saved around EnterMode and put back, so a transition already waiting
    // survives whatever entering does to that field.
    const int32_t pending = c->state.pendingMode;
    c->EnterMode(mode, true);
    c->state.pendingMode = pending;
    return 0;
}

// Ties a script variable to one of the package's flags by storing the variable's value node with
// the flag's index. The flag name is checked before the variable, so a wrong name is reported even
// when there is nothing to bind.
int32_t FlagControl(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->package == nullptr) return 0;
    const TextRef name = TextArgument(call, 2);
    const int32_t flag = IndexOfName(c->package->flagNames, name);
    if (flag < 0) {
        Report(call, kMsgMissingFlag, name);
        return 0;
    }
    // The storage the value was read from; a value without one binds
    // nothing.
    const ScriptElementSlot* slot = call->argumentCount > 1 ? call->arguments[1].variable : nullptr;
    ScriptValueNode* node = slot != nullptr ? slot->node : nullptr;
    if (node == nullptr) return 0;
    FlagBinding binding;
    binding.node = node;
    binding.flag = flag;
    // The binding holds a pointer to the node, so it takes a reference of its own, and only when
    // the binding was really stored; a count without a binding would never be given back.
    if (c->state.flagBindings.Add(binding) >= 0) ++node->referenceCount;
    return 0;
}

// Writes the whole word as 0, which lifts both a rejection and a hiding in one call.
int32_t LinkEnable(NativeCall* call) {
    SetLinkWord(call, 0, true);
    return 0;
}

int32_t LinkReject(NativeCall* call) {
    SetLinkWord(call, kLinkRejected, false);
    return 0;
}

int32_t LinkHide(NativeCall* call) {
    SetLinkWord(call, kLinkHidden, false);
    return 0;
}

int32_t ModeEnable(NativeCall* call) {
    SetModeRejected(call, false);
    return 0;
}

int32_t ModeReject(NativeCall* call) {
    SetModeRejected(call, true);
    return 0;
}

// Switches one of the package's event tables on or off for this character by name; the third
// argument is the switch, with 0 for off.
int32_t EventEnable(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->package == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    const int32_t table = IndexOfName(c->package->eventsTableNames, name);
    if (table < 0) {
        Report(call, kMsgMissing, name);
        return 0;
    }
    baseArray<uint8_t>& enabled = c->state.eventsTableEnabled;
    if (table >= enabled.count) {
        const int32_t old = enabled.count;
        if (enabled.Grow(table + 1 - old) < 0) return 0;
        // New entries start as enabled, so reaching a high index doesn't switch off the tables
        // below it. Turning off table 2 on an empty array gives 1, 1, 0.
        for (int32_t i = old; i < enabled.count; ++i) enabled[i] = 1;
    }
    enabled[table] = NumberArgument(call, 2) != 0.0f ? 1 : 0;
    return 0;
}

// The side the last hit came from, with a random heading jitter.
int32_t MatchAdmit(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    int32_t codes[kMaxDirectionCodes];
    const int32_t n = ReadDirectionCodes(call, 1, codes);
    // One draw of up to a quarter turn either way serves all codes, so the headings turn together
    // and keep their spacing. With all eight codes and a local direction along +z, a jitter of a
    // quarter of pi answers "FL" instead of "F".
    const float jitter = RandomRange(-kPi / 2, kPi / 2);
    AnswerText(call,
               MatchDirectionWord(codes, n, RootLocalDirection(*c, c->lastHit.direction), jitter));
    return 0;
}

int32_t AdmitRegion(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->model == nullptr || c->model->handler == nullptr) return 0;
    // A volume code outside the part table names nothing.
    const DamageZone* zone = c->model->handler->Zone(c->lastHit.volumeCode);
    // Nothing is answered when the zone or its name is missing, so the script's result stays as it
    // was.
    if (zone != nullptr && zone->name != nullptr)
        AnswerText(call, TextRef(zone->name, zone->nameLength));
    return 0;
}

// Answers the side of a turn that has just started and uses it up: both start bits are cleared
// here, so a second call answers "" unless a new turn has begun. If both bits are set, right wins.
int32_t MatchTurn(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    uint32_t& flags = c->state.turnFlags;
    const bool left = (flags & kTurnStartLeft) != 0;
    const bool right = (flags & kTurnStartRight) != 0;
    flags &= ~(kTurnStartLeft | kTurnStartRight);
    if (right) {
        AnswerText(call, TextRef("R"));
    } else if (left) {
        AnswerText(call, TextRef("L"));
    } else {
        // The turn flag of the state form is cleared only by a call that finds no start bit. The
        // call that answers "L" or "R" leaves it set.
        if (c->package != nullptr && c->package->stateTableForm == kStateForm)
            flags &= ~kStateFormTurn;
        AnswerText(call, TextRef(""));
    }
    return 0;
}

int32_t NotifyDriver(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c != nullptr && c->driver != nullptr) c->driver->Notify(TextArgument(call, 1));
    return 0;
}

int32_t RagdollKillNative(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0)) c->RagdollKill();
    return 0;
}

int32_t KillNative(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0)) c->ReleaseGameState();
    return 0;
}

// Hands one of the package's named geometry masks to the character, with the third argument as the
// on or off switch. An unknown name is reported and changes nothing.
int32_t ActivateGeomMaskNative(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->package == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    const JointMask* mask = c->package->FindGeometryMask(name);
    if (mask == nullptr) {
        Report(call, kMsgMissingMask, name);
        return 0;
    }
    c->ActivateGeomMask(mask, NumberArgument(call, 2) != 0.0f);
    return 0;
}

int32_t AppearActionNative(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const CharacterAction* action = FindAction(call, *c, TextArgument(call, 1));
    if (action == nullptr) return 0;
    AppearAction* appear = AppearAction::Create(c, nullptr, action);
    // A failed creation and a failed start both answer false. An unknown action never gets here:
    // it is reported and leaves the result unwritten.
    AnswerBool(call, appear != nullptr && appear->Start());
    return 0;
}

// Works in two ways: with an action name it starts that action aligned, and without a text
// argument it passes no action at all.
int32_t AdvanceAction(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    if (!IsTextArgument(call, 1)) {
        // Only the queued commands that carry an align token go.
        c->StartAlignedAction(nullptr, nullptr, nullptr);
        return 0;
    }
    const CharacterAction* action = FindAction(call, *c, TextArgument(call, 1));
    if (action == nullptr) return 0;
    // Starting may yield no appear action, and then there is nothing to mark as taken over.
    if (AppearAction* appear = c->StartAlignedAction(nullptr, action, nullptr))
        appear->state = kAppearTakenOver;
    return 0;
}

int32_t DisconnectAction(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c != nullptr && c->appearAction != nullptr) c->appearAction->Release(*c);
    return 0;
}

int32_t CommandNative(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // The group serves only as a check that the current mode knows the name; the command itself is
    // given by name. An unknown one is reported and not executed.
    if (CurrentGroup(call, *c, TextArgument(call, 1)) != nullptr)
        c->ExecuteCommand(TextArgument(call, 1), nullptr, nullptr, nullptr);
    return 0;
}

int32_t ClearCommands(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0)) c->DropAllCommands();
    return 0;
}

int32_t ClearCommand(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // Commands are dropped by the group's state bits, not by the name, so the name must exist in
    // the current mode.
    if (const StateGroup* group = CurrentGroup(call, *c, TextArgument(call, 1)))
        c->DropCommand(group->bits);
    return 0;
}

int32_t SetState(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const StateGroup* group = CurrentGroup(call, *c, TextArgument(call, 1));
    if (group == nullptr) return 0;
    // Forcing and releasing both work on the group's bits in one shared set, which keeps no record
    // of the name that put a bit there.
    if (NumberArgument(call, 2) != 0.0f)
        c->state.forcedStates.Union(group->bits);
    else
        c->state.forcedStates.Remove(group->bits);
    return 0;
}

int32_t HasState(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    if (const StateGroup* group = CurrentGroup(call, *c, TextArgument(call, 1)))
        AnswerBool(call, Meets(group->bits, c->state.currentStates));
    return 0;
}

}  // namespace character

namespace character {

// The rules' weapon hits the character without an attacker, as a hit on no
// particular volume.
int32_t ChargeHealth(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->model == nullptr || c->model->handler == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    const WeaponDefinition* weapon = Rules().LoadWeapon(name);
    if (weapon == nullptr) {
        Report(call, kMsgMissing, name);
        return 0;
    }
    // The record starts with the weapon's own values; the fields set after it replace what
    // describes a particular blow, so they must follow this line.
    DamageInfo damage = DamageInfo::FromWeapon(*weapon);
    damage.outcome = 0;
    damage.volumeCode = -1;
    damage.attacker = nullptr;
    ModelHandler* handler = c->model->handler;
    // The same record goes through both handler steps, the hit first and then the damage.
    handler->OnHit(damage);
    handler->OnDamage(damage);
    return 0;
}

}  // namespace character
