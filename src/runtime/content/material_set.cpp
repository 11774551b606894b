/*
 * Reads the stored material block, checks it and hands it out as one heap block, which goes back
 * through FreeMaterialSet. CheckMaterialSet runs inside the load and covers the size and the two
 * texture slot arrays, because the load then writes into those; the material and reflection tables
 * are tested later, when a MaterialTableView is built. A file that cannot be used is replaced by a
 * zeroed set, so callers meet null only when memory runs out.
 */
#include "runtime/content/material_set.h"

#include <cstring>

#include "runtime/base/mspace.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "runtime/files/versioned_block.h"

namespace runtime {

namespace {

// The raw word is zeroed without Clear, since a number read from a file is no handle made in this
// run.
void ClearSlots(RelArray<RunTimeRef<PackageImage>>& slots) {
    for (uint32_t i = 0; i < slots.count; ++i) slots[i].handle = 0;
}

void ReleaseSlots(RelArray<RunTimeRef<PackageImage>>& slots) {
    for (uint32_t i = 0; i < slots.count; ++i) slots[i].Clear();
}

}  // namespace

bool CheckMaterialSet(const void* block, uint32_t size) {
    if (size < sizeof(MaterialSet)) return false;
    const BlockBounds bounds(block, size);
    const auto* set = static_cast<const MaterialSet*>(block);
    // The bounds tests come first because the tests below follow the same offsets.
    if (!bounds.CheckArray(set->reflectionTextures) || !bounds.CheckArray(set->lightmapTextures))
        return false;
    // The data context writes run-time handles into the slots: they lie past
    // the header, whose slot arrays the writes would change, and the two
    // arrays apart.
    constexpr uint32_t kHeader = sizeof(MaterialSet);
    return PastHeader(block, kHeader, set->reflectionTextures.Items(),
                      set->reflectionTextures.count) &&
           PastHeader(block, kHeader, set->lightmapTextures.Items(), set->lightmapTextures.count) &&
           !SpanOf(set->reflectionTextures).Overlaps(SpanOf(set->lightmapTextures));
}

MaterialTableView::MaterialTableView(const MaterialSet* set) {
    // Each array is tested on its own, so one bad table keeps its count of 0 and the others stay
    // readable.
    if (set == nullptr || set->size < sizeof(MaterialSet)) return;
    const BlockBounds bounds(set, set->size);
    if (bounds.CheckArray(set->materials) && set->materials.count != 0) {
        entries_ = set->materials.Items();
        count_ = set->materials.count;
    }
    if (bounds.CheckArray(set->reflections) && set->reflections.count != 0) {
        reflections_ = set->reflections.Items();
        reflectionCount_ = set->reflections.count;
    }
    if (bounds.CheckArray(set->reflectionTextures) && set->reflectionTextures.count != 0) {
        reflectionTextures_ = set->reflectionTextures.Items();
        reflectionTextureCount_ = set->reflectionTextures.count;
    }
    if (bounds.CheckArray(set->lightmapTextures) && set->lightmapTextures.count != 0) {
        lightmapTextures_ = set->lightmapTextures.Items();
        lightmapTextureCount_ = set->lightmapTextures.count;
    }
}

MaterialSet* LoadMaterialSet() {
    const Path path = Path::CombineCStr(g_projectFolders.dataFolder, kMaterialSetFileName);
    auto* set = static_cast<MaterialSet*>(
        ReadVersionedBlock(path, kMaterialBlockVersion, &CheckMaterialSet));
    if (set != nullptr) {
        // A damaged file may hold anything in the run-time slots.
        ClearSlots(set->reflectionTextures);
        ClearSlots(set->lightmapTextures);
        return set;
    }
    set = static_cast<MaterialSet*>(MemResize(nullptr, kEmptyMaterialSetSize));
    if (set == nullptr) return nullptr;
    // Zeroed arrays have count 0, and the stored size of 80 passes the header test in
    // MaterialTableView.
    memset(set, 0, kEmptyMaterialSetSize);
    set->size = kEmptyMaterialSetSize;
    return set;
}

void FreeMaterialSet(MaterialSet* set) {
    if (set == nullptr) return;
    // The slots lie inside the block, so they are cleared before it is freed.
    ReleaseSlots(set->reflectionTextures);
    ReleaseSlots(set->lightmapTextures);
    MemFree(set);
}

}  // namespace runtime
