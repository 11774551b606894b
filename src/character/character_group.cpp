// Character groups: characters that act as one unit. A character's group
// pointer is set exactly while it is listed in that group, and a group
// always has at least two members.

#include <new>

#include "character/character.h"
#include "model/instance/model_instance.h"

namespace character {

namespace {

// The pointer is set only once Add has given the member a slot, so a failed Add leaves it both
// unlisted and ungrouped. Expects a member without a group, since an old group is not left here.
bool Append(CharacterGroup* group, Character* member) {
    if (group->members.Add(member) < 0) return false;
    member->animState.group = group;
    return true;
}

}  // namespace

// Two characters without a group are not one party: a null group answers false before the group
// pointers are compared.
bool Character::IsSameParty(const ModelInstance* other) const {
    if (other == nullptr) return false;
    if (model != nullptr && model->IsSelfOrLinked(other)) return true;
    const CharacterGroup* group = animState.group;
    if (group == nullptr || other->handler == nullptr) return false;
    const Character* owner = other->handler->GetCharacter();
    return owner != nullptr && owner->animState.group == group;
}

void Character::MergeGroup(Character* other) {
    if (other == nullptr || other == this) return;
    CharacterGroup* mine = animState.group;
    CharacterGroup* theirs = other->animState.group;
    if (mine != nullptr && mine == theirs) return;
    if (mine != nullptr && theirs != nullptr) {
        // Room first, so a failure leaves both groups as they were.
        const int32_t base = mine->members.Grow(theirs->members.count);
        if (base < 0) return;
        for (int32_t i = 0; i < theirs->members.count; ++i) {
            Character* member = theirs->members[i];
            // Their members follow mine in order: with 3 of mine and 2 of theirs, base is 3 and
            // slots 3 and 4 are filled.
            mine->members[base + i] = member;
            member->animState.group = mine;
        }
        // Every listed member points at the surviving group by now, so the emptied one can go.
        delete theirs;
        return;
    }
    if (mine != nullptr) {
        Append(mine, other);
        return;
    }
    if (theirs != nullptr) {
        Append(theirs, this);
        return;
    }
    auto* group = new (std::nothrow) CharacterGroup();
    if (group == nullptr) return;
    if (group->members.Grow(2) < 0) {
        delete group;
        return;
    }
    group->members[0] = this;
    group->members[1] = other;
    animState.group = group;
    other->animState.group = group;
}

void Character::RemoveFromGroup(Character* other) {
    CharacterGroup* group = animState.group;
    if (group == nullptr || other == nullptr) return;
    baseArray<Character*>& members = group->members;
    int32_t at = -1;
    for (int32_t i = 0; i < members.count; ++i)
        if (members[i] == other) at = i;
    if (at < 0) return;
    other->animState.group = nullptr;
    for (int32_t i = at + 1; i < members.count; ++i) members[i - 1] = members[i];
    --members.count;
    // One character alone is no group, so the last member's pointer is cleared before the delete;
    // otherwise it would dangle.
    if (members.count == 1) {
        members[0]->animState.group = nullptr;
        delete group;
    }
}

}  // namespace character
