// The damage definitions of a model, also the hit-mark definition the
// weapon and combat code hand to the blood and mark effects (a compiled data
// block): 80-byte entries (mark sets) at byte 32 and the variant list (the
// model index array) at byte 52, whose entries name model catalog entries. The view checks every
// array and index before it hands anything out, so a damaged block yields nulls and false, never a
// read outside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "runtime/files/self_relative.h"

namespace geometry {

// A range of the variant list.
struct MarkList {
    int32_t first;
    int32_t count;
};

struct DamageDefinitionEntry {
    // Surface mark models by the surface the mark lands on.
    MarkList floor;         // 0
    MarkList wall;          // 8
    MarkList ceiling;       // 16
    MarkList special;       // 24
    int32_t firstHitDecal;  // 32: index into the variant list
    int32_t hitDecalCount;  // 36
    float rollStep;         // 40: a fraction of a turn; 0 rolls freely
    int32_t firstSplat;     // 44
    int32_t splatCount;     // 48
    float bloodRayCount;    // 52 (word 13)
    float bloodRayLength;   // 56 (word 14)
    float bloodSpread;      // 60 (word 15)
    uint32_t words2[4];
};
static_assert(sizeof(DamageDefinitionEntry) == 80, "stored layout");
static_assert(offsetof(DamageDefinitionEntry, special) == 24, "stored layout");
static_assert(offsetof(DamageDefinitionEntry, bloodRayCount) == 13 * 4, "stored layout");
static_assert(offsetof(DamageDefinitionEntry, bloodSpread) == 15 * 4, "stored layout");

struct DamageDefinitionTable {
    uint32_t words[8];
    RelArray<DamageDefinitionEntry> entries;  // 32
    uint32_t words2[3];
    RelArray<int32_t> variants;  // 52: model catalog indices
};
static_assert(sizeof(DamageDefinitionTable) == 60, "stored layout");

class DamageDefinitionView {
public:
    // A block of size bytes; a block whose header or arrays do not fit is
    // an empty view.
    DamageDefinitionView(const void* block, uint32_t size);

    bool IsValid() const { return table_ != nullptr; }
    int32_t EntryCount() const;
    int32_t VariantCount() const;
    // Null outside the entries.
    const DamageDefinitionEntry* Entry(int32_t index) const;
    // The catalog index of variant list entry v; false outside the list.
    bool Variant(int32_t v, int32_t& catalogIndex) const;

    // Every entry's hit-decal and splat ranges lie inside the variant list.
    // Visits each catalog index they name (visit may be null).
    bool Walk(void (*visit)(void* context, int32_t catalogIndex), void* context) const;

private:
    const DamageDefinitionTable* table_ = nullptr;
};

}  // namespace geometry
