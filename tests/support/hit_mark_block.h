// Hit-mark definition blocks for tests: mark sets with their surface lists
// and blood words, and the model index array the lists and splats name.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/damage_definition.h"
#include "support/block_writer.h"

namespace test_support {

// Values for one table entry. The defaults give empty lists and no splats, so a test sets only the
// fields it is about.
struct MarkSetDesc {
    geometry::MarkList floor = {0, 0};
    geometry::MarkList wall = {0, 0};
    geometry::MarkList ceiling = {0, 0};
    geometry::MarkList special = {0, 0};
    int32_t firstSplat = 0;
    int32_t splatCount = 0;
    float bloodRayCount = 1.0f;
    float bloodRayLength = 10.0f;
    float bloodSpread = 0.0f;
};

inline BlockWriter HitMarkBlock(const std::vector<MarkSetDesc>& sets,
                                const std::vector<int32_t>& models) {
    using geometry::DamageDefinitionEntry;
    BlockWriter w(sizeof(geometry::DamageDefinitionTable));
    // Both arrays are reserved before anything is filled in, which fixes the layout as header,
    // entries, model indices.
    const uint32_t entries = w.Reserve(uint32_t(sets.size() * sizeof(DamageDefinitionEntry)));
    const uint32_t variants = w.Reserve(uint32_t(models.size() * 4));
    // An empty vector stores count 0 and item offset 0, even though Reserve returned a position
    // for it.
    w.Array(offsetof(geometry::DamageDefinitionTable, entries), uint32_t(sets.size()), entries);
    w.Array(offsetof(geometry::DamageDefinitionTable, variants), uint32_t(models.size()), variants);
    for (size_t i = 0; i < models.size(); ++i) w.I32(variants + uint32_t(4 * i), models[i]);
    for (size_t i = 0; i < sets.size(); ++i) {
        const uint32_t at = entries + uint32_t(i * sizeof(DamageDefinitionEntry));
        const MarkSetDesc& s = sets[i];
        // The order must match the entry's layout: the lists fill its first 32 bytes as pairs of
        // first and count, so the wall list lies at 8 and its count at 12.
        const geometry::MarkList lists[4] = {s.floor, s.wall, s.ceiling, s.special};
        for (int k = 0; k < 4; ++k) {
            w.I32(at + uint32_t(8 * k), lists[k].first);
            w.I32(at + uint32_t(8 * k + 4), lists[k].count);
        }
        w.I32(at + offsetof(DamageDefinitionEntry, firstSplat), s.firstSplat);
        w.I32(at + offsetof(DamageDefinitionEntry, splatCount), s.splatCount);
        w.F32(at + offsetof(DamageDefinitionEntry, bloodRayCount), s.bloodRayCount);
        w.F32(at + offsetof(DamageDefinitionEntry, bloodRayLength), s.bloodRayLength);
        w.F32(at + offsetof(DamageDefinitionEntry, bloodSpread), s.bloodSpread);
    }
    // Done last because the size word at offset 0 must cover every reserved byte; a later Reserve
    // would leave it too small.
    w.StoreSize();
    return w;
}

}  // namespace test_support
