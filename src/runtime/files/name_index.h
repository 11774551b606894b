// A hashed name list kept inside a block: count names (StrRef) and, at the
// second offset, their NameHash values in the same order. Lookups compare
// hashes first and text only at a hit; they never touch the heap.
#pragma once

#include <cstdint>

#include "runtime/files/self_relative.h"

namespace runtime {

struct NameIndex {
    uint32_t count;
    RelOffset names;   // count StrRef
    RelOffset hashes;  // count u32

    const StrRef* Names() const {
        return count == 0 ? nullptr : names.GetUnchecked<const StrRef>();
    }
    const uint32_t* Hashes() const {
        return count == 0 ? nullptr : hashes.GetUnchecked<const uint32_t>();
    }

    // The first index in [first, last] whose hash and text match; -1 when
    // none. The range is clipped to the list.
    int32_t FindHashed(TextRef key, uint32_t hash, int32_t first, int32_t last) const;
    // Searches from 0 to last.
    int32_t Find(TextRef key, int32_t last) const;
    int32_t Find(TextRef key) const { return Find(key, static_cast<int32_t>(count) - 1); }
};
static_assert(sizeof(NameIndex) == 12);

}  // namespace runtime
