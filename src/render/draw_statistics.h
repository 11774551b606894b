// What the frame drew, counted per draw for the statistics pages, and the
// use stamps of the package textures a draw used.
#pragma once

#include "render/render_namespace.h"

#include <cstdint>

namespace render {

class TexturePackage;

// A material's texture: an entry of one of the scene's texture packages.
struct TextureSlot {
    int32_t package = -1;
    int32_t entry = -1;
};

// Material flags counted apart.
constexpr uint32_t kMaterialCountedTriangles = 0x200;
constexpr uint32_t kMaterialCountedVertices = 0x20000;
constexpr uint32_t kMaterialTextureSlots = 3;

struct RenderStatistics {
    uint64_t draws = 0;
    uint64_t instances = 0;
    uint64_t triangles = 0;
    uint64_t vertices = 0;
    uint64_t texturedTriangles = 0;  // with a second texture
    uint64_t litTriangles = 0;       // drawn for a light
    uint64_t flaggedTriangles = 0;   // kMaterialCountedTriangles
    uint64_t flaggedVertices = 0;    // kMaterialCountedVertices
    uint64_t ambientSamples = 0;     // light probes taken for models
    uint64_t parts = 0;              // model parts the opaque stage drew

    void Reset() { *this = RenderStatistics(); }
};

inline RenderStatistics RenderStats;

// What CountDraw reads of a model part's subset and its material.
struct DrawCount {
    uint32_t instanceCount = 0;  // 0: not instanced, one
    uint32_t indexCount = 0;
    uint32_t vertexCount = 0;
    uint32_t materialFlags = 0;
    bool hasSecondTexture = false;
    TextureSlot slots[kMaterialTextureSlots];
    double* lightmapUse = nullptr;  // null: no lightmap
    TexturePackage* const* packages = nullptr;
    int32_t packageCount = 0;
};

// Stamps the entry's use and that of its linked entry with the use clock;
// slots outside the list are ignored.
void StampTextureUse(TexturePackage* const* packages, int32_t packageCount,
                     const TextureSlot& slot);
// lightIndex -1: not drawn for a light.
void CountDraw(const DrawCount& draw, int32_t lightIndex);

}  // namespace render
