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

// The groups of one package in creation order; owns them. The constructors
// reuse the first fitting group before making one at the end, and answer
// null when memory runs out.
class StateGroupList {
public:
    StateGroupList() = default;
    StateGroupList(const StateGroupList&) = delete;
    StateGroupList& operator=(const StateGroupList&) = delete;
    ~StateGroupList() { Clear(); }

    void Clear();
    int32_t Count() const { return groups.count; }
    StateGroup* At(int32_t index) const { return groups[index]; }
    // First group with that key and name; null when none.
    StateGroup* Find(int32_t key, TextRef name) const;
    // Heap bytes of the list, its groups and what they hold.
    int32_t MemoryUse() const;

    // A plain group of one set; a reused group takes a non-empty name.
    StateGroup* GroupForSet(int32_t key, TextRef name, const StateBits& set);
    // A group matching any of count sets. Only a nameless one is shared,
    // with a group of equal union and the same sets in the same order.
    StateGroup* GroupForSets(int32_t key, TextRef name, const StateBits* sets, int32_t count);
    // A named state on the mode's next free bit (counter, which starts at
    // kFirstNamedState); a name already declared in the mode keeps its
    // group. Null once the counter has reached 256.
    StateGroup* NewNamedState(int32_t key, TextRef name, int32_t& counter);
    // GroupForSet of the set whose word 0 is n.
    StateGroup* GroupForNumber(int32_t key, TextRef name, uint32_t n);

    baseArray<StateGroup*> groups;

private:
    StateGroup* Append(int32_t key, TextRef name, const StateBits& bits,
                       const StateBits* sets = nullptr, int32_t count = 0);
};

}  // namespace character
