/*
 * Adds each draw to the global RenderStats and marks the textures it used with the current use
 * time. CountDraw does the sums and passes the draw's slots to StampTextureUse, which checks the
 * indices before Stamp writes the time.
 */
#include "render/draw_statistics.h"

#include "render/texture_handle.h"
#include "render/texture_package.h"

namespace render {

namespace {

void Stamp(TexturePackage& package, int32_t entry, float time) {
    // Needed for the linked index, which comes from the package's own entry and has not been
    // compared with the entry count.
    if (entry < 0 || uint32_t(entry) >= package.EntryCount()) return;
    package.Entry(uint32_t(entry)).lastUse = time;
}

}  // namespace

void StampTextureUse(TexturePackage* const* packages, int32_t packageCount,
                     const TextureSlot& slot) {
    if (packages == nullptr || slot.package < 0 || slot.package >= packageCount) return;
    TexturePackage* package = packages[slot.package];
    if (package == nullptr || slot.entry < 0 || uint32_t(slot.entry) >= package->EntryCount())
        return;
    const float time = float(UseTime());
    Stamp(*package, slot.entry, time);
    // The link is followed one step only, so entries that link to each other cannot loop.
    const int32_t linked = package->Entry(uint32_t(slot.entry)).linked;
    if (linked != kNoLinkedEntry) Stamp(*package, linked, time);
}

void CountDraw(const DrawCount& draw, int32_t lightIndex) {
    RenderStatistics& s = RenderStats;
    // Instances do not multiply the triangles: 36 indices drawn 10 times add 12 triangles and 10
    // instances.
    const uint64_t triangles = draw.indexCount / 3;
    s.draws += 1;
    s.instances += draw.instanceCount != 0 ? draw.instanceCount : 1;
    s.triangles += triangles;
    s.vertices += draw.vertexCount;
    if (draw.hasSecondTexture) s.texturedTriangles += triangles;
    if (lightIndex != -1) s.litTriangles += triangles;
    if ((draw.materialFlags & kMaterialCountedTriangles) != 0) s.flaggedTriangles += triangles;
    if ((draw.materialFlags & kMaterialCountedVertices) != 0) s.flaggedVertices += draw.vertexCount;
    if (draw.packages != nullptr) {
        for (const TextureSlot& slot : draw.slots)
            StampTextureUse(draw.packages, draw.packageCount, slot);
    }
    if (draw.lightmapUse != nullptr) *draw.lightmapUse = UseTime();
}

}  // namespace render
