// The material set: the block of "mtl.m000" (sized, version 25), the
// renderer's, except two arrays of run-time image slots that the data
// context fills: one per image of "graphics\reflection" and one per image
// of "graphics\detail".
#pragma once

#include <cstdint>

#include "runtime/files/run_time_handle.h"
#include "runtime/files/self_relative.h"

namespace runtime {

constexpr char kMaterialSetFileName[] = "mtl.m000";
// The block made when the file is missing: its words after the size are 0.
constexpr uint32_t kEmptyMaterialSetSize = 80;

// An image record of an image package (opaque here).
struct PackageImage;

// One material record of the set's table. Only the flag word is named
// here; the renderer reads the others by offset.
struct MaterialEntry {
    uint32_t flags;
    uint32_t words[14];
};
static_assert(sizeof(MaterialEntry) == 60, "stored layout");

struct MaterialSet {
    uint32_t size;
    uint32_t words[13];
    RelArray<MaterialEntry> materials;                    // 56
    RelArray<RunTimeRef<PackageImage>> reflectionImages;  // 64
    RelArray<RunTimeRef<PackageImage>> detailImages;      // 72
};
static_assert(sizeof(MaterialSet) == kEmptyMaterialSetSize);

// The block, or the empty one when the file is missing, of another version
// or malformed; null only when memory runs out.
MaterialSet* LoadMaterialSet();
// Clears the run-time slots and frees the block.
void FreeMaterialSet(MaterialSet* set);
bool CheckMaterialSet(const void* block, uint32_t size);

// The material table of a set, checked against the set's block once: a
// table that does not lie inside the block reads as empty, and an index
// outside the table has no entry.
class MaterialTableView {
public:
    MaterialTableView() = default;
    explicit MaterialTableView(const MaterialSet* set);

    uint32_t Count() const { return count_; }
    // Null for an index outside the table.
    const MaterialEntry* Entry(int32_t index) const {
        return index >= 0 && uint32_t(index) < count_ ? &entries_[index] : nullptr;
    }

private:
    const MaterialEntry* entries_ = nullptr;
    uint32_t count_ = 0;
};

}  // namespace runtime
