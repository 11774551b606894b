// Sets of character states and the shared groups that name them. Every set
// of states, flags, commands and masks is 256 bits in eight words: word 0
// holds the standard states every mode declares, states given as plain
// numbers and the input bits the character sets itself; named states of a
// mode start at bit 32. A group ties a set (or several alternative sets) to
// the mode it belongs to; equal sets of one mode share one group, so the
// state machine can compare groups by address.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace character {

constexpr int32_t kStateWords = 8;
constexpr int32_t kStateBitCount = 256;
// Where each mode's named states begin (its counter's start).
constexpr int32_t kFirstNamedState = 32;

struct StateBits {
    uint32_t words[kStateWords] = {};

    static StateBits AllSet();
    bool IsEmpty() const;
    bool operator==(const StateBits& other) const;
    bool operator!=(const StateBits& other) const { return !(*this == other); }
    void Union(const StateBits& other);
    // Clears the bits other has.
    void Remove(const StateBits& other);
    bool IsSubsetOf(const StateBits& other) const;
    // Bits outside 0..255 are ignored (Test answers false).
    void Set(int32_t bit);
    void Clear(int32_t bit);
    bool Test(int32_t bit) const;
};

struct StateGroup {
    int32_t key = 0;  // the mode it belongs to; -1 for appear entries of the state form
    String name;      // empty for anonymous groups
    StateBits bits;   // with alternatives, their union
    baseArray<StateBits> alternatives;  // matches any one of them
    float buffer = 0.0f;                // seconds a queued command stays valid, 0 until used

    // A group of the same key with this one's bits and alternatives
    // (nameless, buffer 0); null when memory runs out.
    StateGroup* CopySets() const;
};

// A package's groups, in creation order; the list owns them (DeleteGroups).
using StateGroupList = baseArray<StateGroup*>;

// Deletes every group and empties the list.
void DeleteGroups(StateGroupList& groups);
// First group with that key and name; null when none.
StateGroup* FindGroup(const StateGroupList& groups, int32_t key, TextRef name);
// Heap bytes of the list, its groups and what they hold.
int64_t GroupsMemoryUse(const StateGroupList& groups);

// The four constructors reuse the first fitting group of the list before
// appending a new one, and answer null when memory runs out.
// A plain group of one set; a reused group takes a non-empty name.
StateGroup* GroupForSet(StateGroupList& groups, int32_t key, TextRef name, const StateBits& set);
// A group matching any of count sets. Only a nameless one is shared, with a
// group of equal union and the same sets in the same order.
StateGroup* GroupForSets(StateGroupList& groups, int32_t key, TextRef name, const StateBits* sets,
                         int32_t count);
// A named state on the mode's next free bit (counter, which starts at
// kFirstNamedState); a name already declared in the mode keeps its group.
// Null once the counter has reached 256.
StateGroup* NewNamedState(StateGroupList& groups, int32_t key, TextRef name, int32_t& counter);
// GroupForSet of the set whose word 0 is n.
StateGroup* GroupForNumber(StateGroupList& groups, int32_t key, TextRef name, uint32_t n);

}  // namespace character
