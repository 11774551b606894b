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

struct MaterialSet {
    uint32_t size;
    uint32_t words[15];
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

}  // namespace runtime
