// The formula environments of character tables. State formulas (conditions
// and targets of state-table instructions) name the package's modes and
// state groups and combine them with "+" and "-" into values of the class
// "state"; input formulas of the effect table name key-table actions and
// mark modifiers with a prefix "+". Each environment lives for one table
// read and owns what it makes: whoever keeps a result copies it out first.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "character/state_groups.h"
#include "runtime/base/base_array.h"
#include "script/compiler/key_script.h"
#include "script/compiler/state_script.h"

namespace character {

class CharacterPackage;

// Sign codes of a state value: how a link or filter applies its group.
constexpr int32_t kStatePlain = 0;    // a name
constexpr int32_t kStateUnion = 1;    // "a + b"
constexpr int32_t kStateAdded = 3;    // "+a"
constexpr int32_t kStateRemoved = 5;  // "-a"

// The object of a value of the class "state".
struct StateValue {
    StateGroup* group = nullptr;
    int32_t sign = kStatePlain;
};

// Private value types of input formulas, never stored outside one formula.
constexpr int32_t kKeySlotValue = 0xffff;       // number: a key-table slot
constexpr int32_t kModifierRefValue = 0x1fffe;  // number: index into the masks
constexpr int32_t kOwnedObjectsStep = 1024;     // entries an environment's lists grow by

// Registers the class "state" unless the class table holds it: once per
// run, and again after a restart has rebuilt the table.
void RegisterStateClass();

// Objects an environment made, freed with it; the list grows by
// kOwnedObjectsStep entries at a time.
template <typename T>
class OwnedObjects {
public:
    OwnedObjects() = default;
    OwnedObjects(const OwnedObjects&) = delete;
    OwnedObjects& operator=(const OwnedObjects&) = delete;
    ~OwnedObjects();

    // Takes item; false (item deleted) when the list cannot grow.
    bool Add(T* item);
    int32_t Count() const { return count_; }
    T* operator[](int32_t i) const { return items_[i]; }

private:
    int32_t count_ = 0;
    int32_t capacity_ = 0;
    T** items_ = nullptr;
};

// Names of state formulas: the package's modes first (each stands for its
// mode's base group), then the groups of the mode being compiled.
class StateScript_package : public StateScript {
public:
    explicit StateScript_package(CharacterPackage* package);

    bool ResolveName(ScriptValue& out, TextRef name) override;
    bool ReadMember(ScriptValue& out, const ScriptValue& object, TextRef member) override;
    bool Unary(ScriptValue& out, const ScriptValue& operand, int32_t code) override;
    bool Operate(ScriptValue& out, const ScriptValue& left, const ScriptValue& right,
                 int32_t code) override;
    String ToText(const ScriptValue& value) override;

    // The state value a result holds; null for other values.
    static const StateValue* ValueOf(const ScriptValue& value);

    CharacterPackage* package;
    int32_t groupKey = 0;  // the mode being compiled
    OwnedObjects<StateGroup> groups;
    OwnedObjects<StateValue> values;
    // Kept for the state-table compiler.
    StateGroup* heldGroups[2] = {nullptr, nullptr};

private:
    bool Result(ScriptValue& out, StateGroup* group, int32_t sign);
    // A group made here: false when memory runs out.
    bool Made(ScriptValue& out, StateGroup* group, int32_t sign);
};

// Names of input formulas: the action slots of the package's key table.
class KeyScript_package : public KeyScript {
public:
    explicit KeyScript_package(CharacterPackage* package) : package(package) {}

    bool ResolveName(ScriptValue& out, TextRef name) override;
    bool Unary(ScriptValue& out, const ScriptValue& operand, int32_t code) override;
    String ToText(const ScriptValue& value) override;

    CharacterPackage* package;
    baseArray<uint32_t> masks;  // modifier masks, in the order "+" met them
};

}  // namespace character
