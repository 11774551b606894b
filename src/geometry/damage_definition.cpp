/*
 * Gives checked access to a block of mark entries and the variant list they index. The constructor
 * keeps the table only after its header and both arrays pass the bounds checks, and the other
 * methods treat a rejected block as empty. Walk tests an entry's hit-decal and splat ranges before
 * it reads their variants.
 */
#include "geometry/damage_definition.h"

#include "runtime/files/block_bounds.h"

namespace geometry {

namespace {

// Compares count with size - first because first + count could overflow: first 8, count 3, size 10
// fails as 3 > 2. An empty range may start at size.
bool RangeInside(int32_t first, int32_t count, int32_t size) {
    return first >= 0 && count >= 0 && first <= size && count <= size - first;
}

}  // namespace

DamageDefinitionView::DamageDefinitionView(const void* block, uint32_t size) {
    if (block == nullptr) return;
    const BlockBounds bounds(block, size);
    const auto* table = static_cast<const DamageDefinitionTable*>(block);
    // HasRecord must come first, as the array checks use the header's fields. The count limits
    // keep the int32_t casts in EntryCount and VariantCount from overflowing.
    if (!bounds.HasRecord(table) || !bounds.CheckArray(table->entries) ||
        !bounds.CheckArray(table->variants) || table->entries.count > INT32_MAX ||
        table->variants.count > INT32_MAX) {
        return;
    }
    table_ = table;
}

int32_t DamageDefinitionView::EntryCount() const {
    return table_ == nullptr ? 0 : int32_t(table_->entries.count);
}

int32_t DamageDefinitionView::VariantCount() const {
    return table_ == nullptr ? 0 : int32_t(table_->variants.count);
}

const DamageDefinitionEntry* DamageDefinitionView::Entry(int32_t index) const {
    if (index < 0 || index >= EntryCount()) return nullptr;
    return &table_->entries[uint32_t(index)];
}

bool DamageDefinitionView::Variant(int32_t v, int32_t& catalogIndex) const {
    if (v < 0 || v >= VariantCount()) return false;
    catalogIndex = table_->variants[uint32_t(v)];
    return true;
}

bool DamageDefinitionView::Walk(void (*visit)(void* context, int32_t catalogIndex),
                                void* context) const {
    if (table_ == nullptr) return false;
    const int32_t variants = VariantCount();
    for (int32_t i = 0; i < EntryCount(); ++i) {
        const DamageDefinitionEntry& e = *Entry(i);
        // Tested entry by entry, so false can come after visits for earlier entries; a null visit
        // makes this a check without side effects.
        if (!RangeInside(e.firstHitDecal, e.hitDecalCount, variants) ||
            !RangeInside(e.firstSplat, e.splatCount, variants)) {
            return false;
        }
        if (visit == nullptr) continue;
        for (int32_t v = 0; v < e.hitDecalCount; ++v) {
            visit(context, table_->variants[uint32_t(e.firstHitDecal + v)]);
        }
        for (int32_t v = 0; v < e.splatCount; ++v) {
            visit(context, table_->variants[uint32_t(e.firstSplat + v)]);
        }
    }
    return true;
}

}  // namespace geometry
