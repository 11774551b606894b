/*
 * Gives script expressions their meaning for two kinds of names: states of a package and keys of
 * its key table. Each environment resolves a name into a typed ScriptValue, and its operators
 * build further values from that. State values are pointers to StateValue objects owned by the
 * environment, so they must not outlive it; key values are plain numbers. Groups found in the
 * package are only referred to, while those made by operators are copies held in groups.
 */
#include "character/package_script.h"

#include <new>

#include "character/character_package.h"
#include "runtime/base/mspace.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_object_class.h"
#include "shell/input/key_table.h"

namespace character {

namespace {

// No callbacks: the environment that made a value owns it.
constexpr ScriptObjectClass kStateClass = {
    kScriptStateObject, "state", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Can be called repeatedly, as each StateScript_package constructor does: it registers only when
// the table does not already hold kStateClass.
void RegisterStateClass() {
    // Asking the table rather than keeping a flag: a restart clears the
    // table, and the class must come back with the next state table.
    if (ScriptObjectClass::Get(kScriptStateObject) != &kStateClass) {
        RegisterScriptObjectClass(&kStateClass);
    }
}

// ---------------------------------------------------------------------------
// OwnedObjects

template <typename T>
OwnedObjects<T>::~OwnedObjects() {
    for (int32_t i = 0; i < count_; ++i) delete items_[i];
    MemFree(items_);
}

template <typename T>
bool OwnedObjects<T>::Add(T* item) {
    if (item == nullptr) return false;
    if (count_ == capacity_) {
        const int32_t room = capacity_ + kOwnedObjectsStep;
        if (room < capacity_ || ResizeBlock(&items_, sizeof(T*) * size_t(room)) == nullptr) {
            // Add owns the item from the moment of the call, even when it fails, so Result and
            // Made need no cleanup of their own.
            delete item;
            return false;
        }
        capacity_ = room;
    }
    items_[count_++] = item;
    return true;
}

// The member templates are defined in this source file, so the types used elsewhere have to be
// instantiated here.
template class OwnedObjects<StateGroup>;
template class OwnedObjects<StateValue>;

// ---------------------------------------------------------------------------
// StateScript_package

StateScript_package::StateScript_package(CharacterPackage* package) : package(package) {
    RegisterStateClass();
}

// The type is tested before the cast, and a state without a group counts as no state, so callers
// can use group after one null test.
const StateValue* StateScript_package::ValueOf(const ScriptValue& value) {
    if (value.type != kScriptStateObject) return nullptr;
    const auto* state = static_cast<const StateValue*>(value.object);
    return state != nullptr && state->group != nullptr ? state : nullptr;
}

// Wraps a group without taking ownership of it. out is changed only after the new value has been
// stored, so a failure leaves it intact.
bool StateScript_package::Result(ScriptValue& out, StateGroup* group, int32_t sign) {
    if (group == nullptr) return false;
    auto* value = new (std::nothrow) StateValue{group, sign};
    if (value == nullptr || !values.Add(value)) return false;
    out.ReleaseContents();
    out.SetObject(kScriptStateObject, value);
    return true;
}

// For groups built by an operator: they enter groups first, which then owns them even if Result
// fails.
bool StateScript_package::Made(ScriptValue& out, StateGroup* group, int32_t sign) {
    return group != nullptr && groups.Add(group) && Result(out, group, sign);
}

bool StateScript_package::ResolveName(ScriptValue& out, TextRef name) {
    if (package == nullptr) return false;
    // A mode's name stands for its base group: its key with no state set.
    for (int32_t mode = 0; mode < package->modes.count; ++mode) {
        if (!package->modes[mode].name.Equals(name)) continue;
        return Result(out, GroupForNumber(package->stateGroups, mode, TextRef(), 0), kStatePlain);
    }
    for (StateGroup* group : package->stateGroups) {
        // Only groups under the environment's current groupKey match, so equal names under other
        // keys stay apart.
        if (group->key == groupKey && group->name.Equals(name)) {
            return Result(out, group, kStatePlain);
        }
    }
    return false;
}

bool StateScript_package::ReadMember(ScriptValue& out, const ScriptValue& object, TextRef member) {
    const StateValue* state = ValueOf(object);
    if (state == nullptr || package == nullptr) return false;
    // The member is looked up under the key of the object's own group and not under groupKey.
    StateGroup* group = FindGroup(package->stateGroups, state->group->key, member);
    return group != nullptr && Result(out, group, kStatePlain);
}

bool StateScript_package::Unary(ScriptValue& out, const ScriptValue& operand, int32_t code) {
    if (code != kOperatorAdd && code != kOperatorSubtract) return false;
    const int32_t sign = code == kOperatorAdd ? kStateAdded : kStateRemoved;
    if (const StateValue* state = ValueOf(operand)) {
        // The group is copied so that the new value does not share sets with the operand, whose
        // group may belong to the package.
        return Made(out, state->group->CopySets(), sign);
    }
    // "+0": no state at all.
    if (code == kOperatorAdd && operand.type == kScriptNumber && operand.number == 0.0f) {
        return Made(out, new (std::nothrow) StateGroup, sign);
    }
    return false;
}

bool StateScript_package::Operate(ScriptValue& out, const ScriptValue& left,
                                  const ScriptValue& right, int32_t code) {
    const StateValue* a = ValueOf(left);
    const StateValue* b = ValueOf(right);
    if (code != kOperatorAdd || a == nullptr || b == nullptr) {
        return ExpressionEval::Operate(out, left, right, code);
    }
    // The union is built in a copy, because the left group may be the package's own.
    StateGroup* both = a->group->CopySets();
    if (both == nullptr) return false;
    // Example: left bits {1} with alternatives {2} and {3}, joined with right bits {5}, give {1,
    // 5} with alternatives {2, 5} and {3, 5}.
    both->bits.Union(b->group->bits);
    for (StateBits& set : both->alternatives) set.Union(b->group->bits);
    // States of one mode stay in it; a union across modes keeps the left's.
    both->key = a->group->key != b->group->key ? a->group->key : 0;
    return Made(out, both, kStateUnion);
}

String StateScript_package::ToText(const ScriptValue& value) {
    return ExpressionEval::ToText(value);
}

// ---------------------------------------------------------------------------
// KeyScript_package

bool KeyScript_package::ResolveName(ScriptValue& out, TextRef name) {
    if (package == nullptr || package->keyTable == nullptr) return false;
    const int32_t slot = package->keyTable->SlotOf(name);
    // An unknown name fails here instead of becoming a key value with a negative slot.
    if (slot < 0) return false;
    out.ReleaseContents();
    out.Clear();
    out.type = kKeySlotValue;
    out.number = float(slot);
    return true;
}

bool KeyScript_package::Unary(ScriptValue& out, const ScriptValue& operand, int32_t code) {
    if (code != kOperatorAdd || operand.type != kKeySlotValue || package == nullptr ||
        package->keyTable == nullptr) {
        return false;
    }
    // A float holds integers exactly only up to 16777216, so the mask goes into masks and the
    // value carries its index. operand is read before out is cleared, which also works when both
    // are the same value.
    const int32_t at = masks.Add(package->keyTable->ModifierMask(int32_t(operand.number)));
    if (at < 0) return false;
    out.ReleaseContents();
    out.Clear();
    out.type = kModifierRefValue;
    out.number = float(at);
    return true;
}

String KeyScript_package::ToText(const ScriptValue& value) {
    return ExpressionEval::ToText(value);
}

}  // namespace character
