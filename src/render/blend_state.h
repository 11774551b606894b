// Blend and alpha-test states of a mesh subset, derived from its material.
#pragma once

#include "render/render_namespace.h"

#include <cstdint>

namespace platform::gpu {
class Device;
}

namespace render {

// Material flag bits the derivation reads.
constexpr uint32_t kMaterialBlendClassMask = 0xF;
constexpr uint32_t kMaterialAlphaTest = 0x10;
constexpr uint32_t kMaterialRefracting = 0x100;
constexpr uint32_t kMaterialAlphaTestAlt = 0x4000;
constexpr uint32_t kMaterialPremultiplied = 0x8000;

// Blend classes (flags & kMaterialBlendClassMask).
constexpr uint32_t kBlendClassAlpha = 0;
constexpr uint32_t kBlendClassCutOut = 1;
constexpr uint32_t kBlendClassAdditive = 2;

// Material kinds.
constexpr int32_t kMaterialOrdinary = 0;
constexpr int32_t kMaterialSelfLit = 1;

// The fields of a subset's material that decide its blending.
struct MaterialBlendFields {
    bool hasFirstTexture;  // a first (diffuse) texture record that resolves
    int32_t kind;
    uint32_t flags;
    float opacity;
};

struct BlendState {
    enum : int32_t {
        kNoBlend = -1,
        kAlphaBlend = 0,
        kPremultiplied = 1,
        kAdditive = 2,
    };
    static constexpr int32_t kNoAlphaTest = -1;

    int32_t alphaRef = kNoAlphaTest;  // 0..255
    int32_t blendKind = kNoBlend;
    uint8_t skip = 0;        // fully transparent: not drawn
    uint8_t depthWrite = 1;  // left to the passes that honour it

    // Always 1.
    int32_t FromMaterial(const MaterialBlendFields& material);
    // Blend factors, blending and the alpha test; depth writes are untouched.
    void Apply(platform::gpu::Device& device) const;
};

}  // namespace render
