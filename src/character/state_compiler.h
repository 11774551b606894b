// The instructions of a state table's attribute blocks ("attr",
// "attr_link"), ranges ("link.range"), links ("link") and appear entries,
// compiled into the package's records. Values are numbers or state
// formulas; a formula's state objects carry a sign code whose bits say
// how the state applies (derived by an operator, "+" entered, "-" left).
// Every problem is reported through the context's sink at the line of the
// node concerned and costs only the instruction (or the block, where a
// block cannot go on without it).
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "character/state_groups.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace script {
struct TableNode;
}  // namespace script

namespace character {

struct StateCompileContext;
struct StateLink;

// Option bits of a state value, read from its sign code.
constexpr uint32_t kStateOptionDerived = 0x1;  // made by an operator: the formula's own group
constexpr uint32_t kStateOptionPlus = 0x2;     // "+state": entered
constexpr uint32_t kStateOptionMinus = 0x4;    // "-state": left

// Movement bits of an attribute block.
constexpr uint32_t kMoveTurnMode0 = 0x01;
constexpr uint32_t kMoveTurnMode1 = 0x02;
constexpr uint32_t kMoveTargetMode = 0x04;
constexpr uint32_t kMoveAutoFire = 0x08;
constexpr uint32_t kMoveAirControl = 0x10;
constexpr uint32_t kMoveGravity = 0x20;

// Link flag bits.
constexpr uint32_t kLinkFlagDebug = 0x1;
constexpr uint32_t kLinkFlagReject = 0x2;

// Link kinds of the mode form (0 in the state form).
constexpr int32_t kLinkKindCommand = 1;
constexpr int32_t kLinkKindEntered = 2;
constexpr int32_t kLinkKindLeft = 3;

// The compiler's messages; those ending in ": " take a name or text.
inline constexpr char kMessageBadArgument[] = "bad argument";
inline constexpr char kMessageBadArgumentValue[] = "bad argument: ";
inline constexpr char kMessageUnknownInstruction[] = "unknown instruction: ";
inline constexpr char kMessageObsoleteInstruction[] = "obsolete instruction: ";
inline constexpr char kMessageMissing[] = "missing: ";
inline constexpr char kMessageOutOfFlags[] = "out of flag storage";
inline constexpr char kMessageOutOfGroups[] = "out of group storage";
inline constexpr char kMessageMissingRequired[] = "missing required parameters";
inline constexpr char kMessageEventNotSupported[] = "event not supported: ";
inline constexpr char kMessageInvalidState[] = "invalid state";
inline constexpr char kMessageExitStateMissing[] = "exit state missing";

// Where an instruction stands.
enum class InstructionPlace : int32_t {
    kAttribute,        // a child of an attribute block
    kLinkInstruction,  // a child of a link or an appear entry
    kLinkHead,         // a link definition's own "link", "filter" or "event"
};

// Instructions the mode form no longer reads: reported, otherwise passed by.
struct ObsoleteInstruction {
    InstructionPlace place;
    const char* name;
    bool onlyWithoutValue;  // "reject" is obsolete only in its form without a flag
};

inline constexpr ObsoleteInstruction kObsoleteInstructions[] = {
    {InstructionPlace::kAttribute, "src", false},
    {InstructionPlace::kAttribute, "filter", false},
    {InstructionPlace::kLinkInstruction, "link_src", false},
    {InstructionPlace::kLinkInstruction, "mode", false},
    {InstructionPlace::kLinkInstruction, "accept", false},
    {InstructionPlace::kLinkInstruction, "reject", true},
    {InstructionPlace::kLinkHead, "link", false},
    {InstructionPlace::kLinkHead, "filter", false},
};

// Whether the mode form reports the instruction as obsolete.
bool IsObsoleteInstruction(InstructionPlace place, TextRef name, bool hasValue);

// A state of a state list: a group of the package and its option bits.
struct StatePair {
    StateGroup* group = nullptr;
    uint32_t options = 0;
};

// Compiles one value into sets: a number is the set of its word 0, a text
// or formula is evaluated and each number or state it yields adds its set
// (a group with alternatives adds each of them). False, with "bad
// argument: " reported, for any other result.
bool CompileSourceList(StateCompileContext& context, const TableNode& value,
                       baseArray<StateBits>& sets);

// Compiles one value into (group, option bits) pairs in the formula
// environment's key: a number is the group of that number, a state its
// group. A group made by an operator belongs to the formula and dies with
// it, so its sets are made again as a package group (in its own key, or
// the current one when that is 0). False, with "bad argument: " reported,
// for any other result.
bool CompileStateList(StateCompileContext& context, const TableNode& value,
                      baseArray<StatePair>& pairs);

// One attribute block into the current mode's attributes; a block that
// ends without a filter group is dropped with "missing required
// parameters".
void CompileAttribute(StateCompileContext& context, const TableNode& definition);

// One range definition: the one group it names, else the several-sets
// group of everything it names. Null when a value failed.
StateGroup* CompileRange(StateCompileContext& context, const TableNode& definition);

// One link definition: each "link" (state form) or "event" (mode form)
// makes a link; every other instruction fills a template that all of
// them receive once the definition has been read, so the order of the
// instructions does not matter.
void CompileLink(StateCompileContext& context, const TableNode& definition);

// One instruction of a link definition or an appear entry into link, with
// the groups it makes in key (-1 for appear entries of the state form).
void CompileLinkInstruction(StateCompileContext& context, StateLink& link, TextRef name,
                            const TableNode& node, int32_t key);

}  // namespace character
