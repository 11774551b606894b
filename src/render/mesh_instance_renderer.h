// The mesh-instance renderer's per-subset state: material animation tracks
// (atlas frames and opacity over time), sprite frame choice, and the state
// a subset's material and animation give each draw.
#pragma once

#include <cstdint>

#include "render/render_instance.h"
#include "render/render_namespace.h"
#include "runtime/content/material_set.h"
#include "runtime/content/model_data.h"

namespace render {

// A material's fields by their renderer names; the record is the model
// data's 84-byte material record.
struct MaterialFields {
    static int32_t TableIndex(const MaterialRecord& m) { return int32_t(m.words[0]); }  // 24
    static int32_t Kind(const MaterialRecord& m) { return int32_t(m.words[1]); }        // 28
    static float& Opacity(MaterialRecord& m) {                                          // 60
        return *reinterpret_cast<float*>(&m.words2[0]);
    }
    static float Opacity(const MaterialRecord& m) {
        return *reinterpret_cast<const float*>(&m.words2[0]);
    }
    static int32_t AnimationTrack(const MaterialRecord& m) { return m.name; }  // 76
};

// Material flags the renderer reads besides the blend flags.
constexpr uint32_t kMaterialOwnOpacity = 0x100000;

// What a track gives at one time.
struct AnimationSample {
    uint8_t hasFrames = 0;
    uint8_t hasOpacity = 0;
    int32_t current = 0;  // frames of the list
    int32_t next = 0;
    float fraction = 0.0f;  // between current and next
    float opacity = 1.0f;
};

// A material animation track: key times with a frame channel (a float per
// key over a list of frames) and an opacity channel (a float per key);
// either channel may be missing. Frames are cells of an atlas of columns
// cells per row.
struct MaterialAnimation {
    uint32_t flags = 0;  // bit 0: the two frames around the time are blended
    int32_t columns = 1;
    float cellWidth = 1.0f;
    float cellHeight = 1.0f;
    int32_t keyCount = 0;
    const float* times = nullptr;
    const float* frameValues = nullptr;  // null: no frame channel
    const int32_t* frames = nullptr;
    int32_t frameCount = 0;
    const float* opacities = nullptr;  // null: no opacity channel

    // False for a track without keys. The time is clamped to the keys; an
    // empty frame list gives frame 0, and frame values below 0 wrap.
    bool Sample(double time, AnimationSample& out) const;
};

// Picks frame i of a list for a sprite: both frames are entry i modulo the
// count (wrapping below 0), or 0 for an empty list.
struct SpriteFrames {
    const int32_t* frames = nullptr;
    int32_t count = 0;

    void Select(int32_t i, AnimationSample& out) const;
};

// Renderer flag: two atlas frames are blended.
constexpr uint32_t kMeshBlendFrames = 0x400;

// The animated state of one subset's draw.
struct SubsetDrawState {
    float atlasOffsets[4] = {};  // u0, v0 of the current frame, u1, v1 of the next
    float frameBlend = 0.0f;
    uint32_t flags = 0;  // kMeshBlendFrames

    // The table's opacity unless the material keeps its own, then the
    // instance's animation slot of the material's track: the sampled
    // opacity and the atlas offsets of the sampled frames.
    void Prepare(MaterialRecord& material, const MaterialEntry* entry,
                 const RenderInstance* instance);
};

}  // namespace render
