/*
 * Keeps 256-bit state sets and the lists of groups that let equal sets share one address. The
 * lookups walk a list from its start and take the first group that fits. When none fits,
 * AppendGroup builds a new one, fills it completely and adds it to the list last, so a failed
 * allocation leaves the list as it was. The list owns its groups until DeleteGroups, while a group
 * from CopySets belongs to no list and must be deleted by its caller.
 */
#include "character/state_groups.h"

#include <new>

#include "runtime/base/mspace.h"

namespace character {

// ---------------------------------------------------------------------------
// StateBits

StateBits StateBits::AllSet() {
    StateBits bits;
    for (uint32_t& word : bits.words) word = ~0u;
    return bits;
}

bool StateBits::IsEmpty() const {
    for (const uint32_t word : words) {
        if (word != 0) return false;
    }
    return true;
}

bool StateBits::operator==(const StateBits& other) const {
    for (int32_t i = 0; i < kStateWords; ++i) {
        if (words[i] != other.words[i]) return false;
    }
    return true;
}

void StateBits::Union(const StateBits& other) {
    for (int32_t i = 0; i < kStateWords; ++i) words[i] |= other.words[i];
}

void StateBits::Remove(const StateBits& other) {
    for (int32_t i = 0; i < kStateWords; ++i) words[i] &= ~other.words[i];
}

bool StateBits::IsSubsetOf(const StateBits& other) const {
    for (int32_t i = 0; i < kStateWords; ++i) {
        if ((words[i] & ~other.words[i]) != 0) return false;
    }
    return true;
}

void StateBits::Set(int32_t bit) {
    if (bit < 0 || bit >= kStateBitCount) return;
    // Bit 37 lands in word 1 as bit 5. The unsigned 1u keeps the shift into bit 31 well defined.
    words[bit / 32] |= 1u << (bit % 32);
}

void StateBits::Clear(int32_t bit) {
    if (bit < 0 || bit >= kStateBitCount) return;
    words[bit / 32] &= ~(1u << (bit % 32));
}

bool StateBits::Test(int32_t bit) const {
    if (bit < 0 || bit >= kStateBitCount) return false;
    return (words[bit / 32] >> (bit % 32) & 1u) != 0;
}

// ---------------------------------------------------------------------------
// StateGroup

StateGroup* StateGroup::CopySets() const {
    auto* copy = new (std::nothrow) StateGroup;
    if (copy == nullptr) return nullptr;
    copy->key = key;
    copy->bits = bits;
    // A copy that lost its alternatives would match on the bare union, so a failed AddRange gives
    // up the whole copy.
    if (alternatives.count > 0 &&
        copy->alternatives.AddRange(alternatives.count, alternatives.data) < 0) {
        delete copy;
        return nullptr;
    }
    return copy;
}

// ---------------------------------------------------------------------------
// Group lists

namespace {

// Compares position by position, so {A, B} and {B, A} count as different lists even though they
// match the same states.
bool SameSets(const baseArray<StateBits>& sets, const StateBits* other, int32_t count) {
    if (sets.count != count) return false;
    for (int32_t i = 0; i < count; ++i) {
        if (sets[i] != other[i]) return false;
    }
    return true;
}

StateGroup* AppendGroup(StateGroupList& groups, int32_t key, TextRef name, const StateBits& bits,
                        const StateBits* sets, int32_t count) {
    auto* group = new (std::nothrow) StateGroup;
    if (group == nullptr) return nullptr;
    group->key = key;
    group->name.AssignRef(name);
    group->bits = bits;
    // A group without its sets would match more than was written.
    if ((count > 0 && group->alternatives.AddRange(count, sets) < 0) || groups.Add(group) < 0) {
        delete group;
        return nullptr;
    }
    return group;
}

}  // namespace

// Every StateGroup pointer taken from this list dangles afterwards, so whatever compares or
// follows group addresses must be gone or reset first.
void DeleteGroups(StateGroupList& groups) {
    for (StateGroup* group : groups) delete group;
    groups.clear();
}

StateGroup* FindGroup(const StateGroupList& groups, int32_t key, TextRef name) {
    for (StateGroup* group : groups) {
        if (group->key == key && group->name.Equals(name)) return group;
    }
    return nullptr;
}

int64_t GroupsMemoryUse(const StateGroupList& groups) {
    int64_t bytes = int64_t(MemBlockSize(groups.data));
    for (const StateGroup* group : groups) {
        // Groups and counted names come from the C library's allocator,
        // whose blocks the heaps can size only when they have taken it over
        // (not in the sanitizer builds).
        const bool sized = HeapsOwnCLibraryAllocator();
        bytes += int64_t(sized ? MemBlockSize(group) : sizeof(StateGroup));
        bytes += int64_t(MemBlockSize(group->alternatives.data));
        if (uint32_t* block = group->name.CountedBlock()) {
            // Without block sizes the estimate is a 32-bit count, the text and its terminator: a
            // name of 5 characters counts 4 + 5 + 1 = 10 bytes.
            bytes += sized ? int64_t(MemBlockSize(block))
                           : int64_t(sizeof(uint32_t)) + group->name.Length() + 1;
        }
    }
    return bytes;
}

StateGroup* GroupForSet(StateGroupList& groups, int32_t key, TextRef name, const StateBits& set) {
    for (StateGroup* group : groups) {
        // A group with alternatives is passed over even when its union equals the set, because it
        // matches its single sets and not the union.
        if (group->key != key || group->alternatives.count != 0 || group->bits != set) continue;
        // The group is shared, so each holder of its address sees the new name, and FindGroup no
        // longer finds it by the old one.
        if (!name.IsEmpty()) group->name.AssignRef(name);
        return group;
    }
    return AppendGroup(groups, key, name, set, nullptr, 0);
}

StateGroup* GroupForSets(StateGroupList& groups, int32_t key, TextRef name, const StateBits* sets,
                         int32_t count) {
    StateBits all;
    for (int32_t i = 0; i < count; ++i) all.Union(sets[i]);
    if (name.IsEmpty()) {
        for (StateGroup* group : groups) {
            if (group->key == key && group->bits == all &&
                SameSets(group->alternatives, sets, count)) {
                return group;
            }
        }
    }
    return AppendGroup(groups, key, name, all, sets, count);
}

StateGroup* NewNamedState(StateGroupList& groups, int32_t key, TextRef name, int32_t& counter) {
    for (StateGroup* group : groups) {
        if (group->key == key && group->alternatives.count == 0 && group->name.Equals(name)) {
            return group;
        }
    }
    // Checked after the search, so names already declared are still found when the mode's bits
    // have run out.
    if (counter < 0 || counter >= kStateBitCount) return nullptr;
    StateBits bits;
    bits.Set(counter);
    StateGroup* group = AppendGroup(groups, key, name, bits, nullptr, 0);
    // The bit is used up only on success. From a counter of 32, the first name gets bit 32 (word
    // 1, bit 0) and leaves 33.
    if (group != nullptr) ++counter;
    return group;
}

StateGroup* GroupForNumber(StateGroupList& groups, int32_t key, TextRef name, uint32_t n) {
    StateBits bits;
    // An n of 5 gives the set of bits 0 and 2.
    bits.words[0] = n;
    return GroupForSet(groups, key, name, bits);
}

}  // namespace character
