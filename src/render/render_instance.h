// What the renderer reads of a model instance, filled by the model library:
// its flags, parts, attached render parts, morph weights, zone, light record,
// reference point, scale and material animation slots. The renderer never
// sees the model instance itself.
#pragma once

#include <cstdint>

#include "geometry/vector3.h"
#include "render/model_part.h"
#include "render/render_namespace.h"
#include "runtime/content/model_mesh.h"

namespace render {

struct MaterialAnimation;
struct View;

// RenderInstance flags.
constexpr uint32_t kInstanceNoLitPasses = 0x10000;
constexpr uint32_t kInstanceOverlay = 0x200000;  // also kept out of the lit passes
constexpr uint32_t kInstanceNoCasting = 0x800000;

// A mesh part of an instance; flags bit 0 marks a casting part.
struct RenderInstancePart {
    PartRenderData* part = nullptr;
    uint8_t flags = 0;
};

// The animation state of one material track: its track and time.
struct MaterialAnimationSlot {
    const MaterialAnimation* track = nullptr;
    double time = 0.0;
};

struct RenderInstance {
    uint32_t flags = 0;
    uint8_t hidden = 0;
    uint8_t unlit = 0;
    int32_t zone = -1;  // visibility zone index, -1: none
    int32_t partCount = 0;
    RenderInstancePart* parts = nullptr;
    int32_t renderPartCount = 0;
    ModelPart* const* renderParts = nullptr;  // attached render parts
    // One weight per morph target of the model; null: no morph weights.
    const float* morphWeights = nullptr;
    const ModelMorph* morphTargets = nullptr;  // the model's morph target table
    int32_t morphTargetCount = 0;
    DrawParams* lightRecord = nullptr;  // the instance's own, null: per part
    Vector3f referencePoint = {0.0f, 0.0f, 0.0f};
    float scale = 1.0f;
    const MaterialAnimationSlot* animationSlots = nullptr;
    int32_t animationSlotCount = 0;
};

// One morph target of a part with its weight.
struct MorphEntry {
    const ModelMorph* morph;
    float weight;
};

// A part's morph list: count entries in use of capacity, the entries follow.
struct MorphList {
    int32_t count;
    int32_t capacity;

    MorphEntry* Entries() { return reinterpret_cast<MorphEntry*>(this + 1); }
    const MorphEntry* Entries() const { return reinterpret_cast<const MorphEntry*>(this + 1); }
    static size_t Size(int32_t capacity) {
        return sizeof(MorphList) + sizeof(MorphEntry) * size_t(capacity);
    }
};
static_assert(alignof(MorphEntry) <= sizeof(MorphList));

// The lighting of an attached render part, which the lights-and-effects
// code owns; null: attached parts keep their lighting.
struct ModelPartLighting {
    static inline void (*update)(ModelPart& part, const void* zone, View& view) = nullptr;
};

}  // namespace render
