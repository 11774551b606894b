// The material set: the block of "mtl.m000" (sized, version 25), the
// renderer's scene material table, except two arrays of run-time image
// slots that the data context fills: the reflection textures (one per image
// of "graphics\reflection") and the lightmap textures (one per image of
// "graphics\detail").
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

// One material record of the set's table, with the fields the renderer
// reads; -1 in an index means none.
struct MaterialEntry {
    uint32_t flags;
    float diffuseFactor;     // 4
    float ambientFactor;     // 8
    uint32_t word12;         // 12
    float glowFactor;        // 16
    float opacity;           // 20
    float refractionScale;   // 24
    float reflectionFactor;  // 28
    int32_t reflection;      // 32: reflection record
    RelOffset effectNames;   // 36: the material's effects by name (a NameIndex of the set), 0 none
    int32_t lightmap;        // 40: lightmap texture
    float lightmapScale;     // 44
    uint32_t words48[2];     // 48
    int32_t clip;            // 56: 1 = also drawn into the clip target, no lightmap
};
static_assert(sizeof(MaterialEntry) == 60, "stored layout");

// How a material reflects its surroundings.
struct ReflectionRecord {
    float strength;
    float sharpness;  // 4
    float colour[3];  // 8
    int32_t texture;  // 20: reflection texture
};
static_assert(sizeof(ReflectionRecord) == 24, "stored layout");

struct MaterialSet {
    uint32_t size;
    uint32_t words[11];
    RelArray<ReflectionRecord> reflections;                 // 48
    RelArray<MaterialEntry> materials;                      // 56
    RelArray<RunTimeRef<PackageImage>> reflectionTextures;  // 64
    RelArray<RunTimeRef<PackageImage>> lightmapTextures;    // 72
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
// outside its table has no entry (the same for reflection records and the
// two texture slot arrays).
class MaterialTableView {
public:
    MaterialTableView() = default;
    explicit MaterialTableView(const MaterialSet* set);

    uint32_t Count() const { return count_; }
    // Null for an index outside the table.
    const MaterialEntry* Entry(int32_t index) const {
        return index >= 0 && uint32_t(index) < count_ ? &entries_[index] : nullptr;
    }
    const ReflectionRecord* Reflection(int32_t index) const {
        return index >= 0 && uint32_t(index) < reflectionCount_ ? &reflections_[index] : nullptr;
    }
    // The slot of a reflection or lightmap texture; null outside the array.
    const RunTimeRef<PackageImage>* ReflectionTexture(int32_t index) const {
        return index >= 0 && uint32_t(index) < reflectionTextureCount_ ? &reflectionTextures_[index]
                                                                       : nullptr;
    }
    const RunTimeRef<PackageImage>* LightmapTexture(int32_t index) const {
        return index >= 0 && uint32_t(index) < lightmapTextureCount_ ? &lightmapTextures_[index]
                                                                     : nullptr;
    }

private:
    const MaterialEntry* entries_ = nullptr;
    uint32_t count_ = 0;
    const ReflectionRecord* reflections_ = nullptr;
    uint32_t reflectionCount_ = 0;
    const RunTimeRef<PackageImage>* reflectionTextures_ = nullptr;
    uint32_t reflectionTextureCount_ = 0;
    const RunTimeRef<PackageImage>* lightmapTextures_ = nullptr;
    uint32_t lightmapTextureCount_ = 0;
};

}  // namespace runtime
