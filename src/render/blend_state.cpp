/*
 * Turns a material's flags, kind and opacity into blend and alpha-test settings, and writes those
 * settings to the device. FromMaterial first resets its results, so the same object can be derived
 * again; it never touches the device. Apply only reads the derived fields and ignores skip and
 * depthWrite, which the caller has to act on.
 */
#include "render/blend_state.h"

#include <algorithm>

#include "platform/gpu/gpu.h"

namespace render {

namespace {

// Apply compares with Greater, so an unfaded cut-out draws alpha 129 and up, not 128.
constexpr int32_t kCutOutAlphaRef = 128;

// Bit 15 picks premultiplied (1) over plain alpha blending (0).
int32_t PremultipliedBit(uint32_t flags) {
    return (flags & kMaterialPremultiplied) ? BlendState::kPremultiplied : BlendState::kAlphaBlend;
}

}  // namespace

int32_t BlendState::FromMaterial(const MaterialBlendFields& material) {
    alphaRef = kNoAlphaTest;
    blendKind = kNoBlend;
    skip = 0;
    depthWrite = 1;
    const uint32_t flags = material.flags;
    const uint32_t blendClass = flags & kMaterialBlendClassMask;
    if (blendClass == kBlendClassAdditive) depthWrite = 0;

    // A kind other than ordinary or self-lit keeps the defaults set above: no blending and no
    // alpha test.
    if (material.kind == kMaterialOrdinary) {
        if ((flags & kMaterialRefracting) && !material.hasFirstTexture) {
            blendKind = kPremultiplied;
            return 1;
        }
        if (flags & (kMaterialAlphaTest | kMaterialAlphaTestAlt)) {
            if (blendClass == kBlendClassCutOut) {
                alphaRef = kCutOutAlphaRef;
                blendKind = (flags & kMaterialPremultiplied) ? kPremultiplied : kNoBlend;
            } else {
                // With Greater, a reference of 0 drops just the pixels whose alpha is exactly 0.
                if (blendClass == kBlendClassAlpha) alphaRef = 0;
                blendKind = PremultipliedBit(flags);
            }
        }
        // Fading lowers the cut-out reference along with the opacity: at 0.5 it becomes 64. It
        // also turns blending on for a material that was opaque until now.
        if (material.opacity < 1.0f) {
            // Opacity is stored data: below 0 it scales the reference to 0.
            if (alphaRef > 0)
                alphaRef = static_cast<int32_t>(alphaRef * std::max(material.opacity, 0.0f));
            blendKind = PremultipliedBit(flags);
            if (material.opacity == 0.0f) skip = 1;
        }
    } else if (material.kind == kMaterialSelfLit) {
        depthWrite = 0;
        if (flags & kMaterialAlphaTest) {
            if (blendClass != kBlendClassAdditive) alphaRef = 0;
            blendKind = kPremultiplied;
            return 1;
        }
        blendKind = kAdditive;
    }
    return 1;
}

void BlendState::Apply(platform::gpu::Device& device) const {
    using platform::gpu::Blend;
    using platform::gpu::RenderState;
    Blend source = Blend::Zero, dest = Blend::Zero;
    bool blend = true;
    switch (blendKind) {
        case kAlphaBlend:
            source = Blend::SrcAlpha;
            dest = Blend::InvSrcAlpha;
            break;
        case kPremultiplied:
            source = Blend::One;
            dest = Blend::InvSrcAlpha;
            break;
        case kAdditive:
            source = Blend::One;
            dest = Blend::One;
            break;
        // kNoBlend ends here. The Zero factors are still written below, but have no effect while
        // blending is off.
        default:
            blend = false;
            break;
    }
    device.SetRenderState(RenderState::SrcBlend, static_cast<uint32_t>(source));
    device.SetRenderState(RenderState::DestBlend, static_cast<uint32_t>(dest));
    device.SetRenderState(RenderState::AlphaBlendEnable, blend ? 1 : 0);
    if (alphaRef != kNoAlphaTest) {
        device.SetRenderState(RenderState::AlphaRef, static_cast<uint32_t>(alphaRef));
        device.SetRenderState(RenderState::AlphaFunc,
                              static_cast<uint32_t>(platform::gpu::Cmp::Greater));
        device.SetRenderState(RenderState::AlphaTestEnable, 1);
    } else {
        // Reference and function keep their previous device values, which do not matter while the
        // test is off.
        device.SetRenderState(RenderState::AlphaTestEnable, 0);
    }
}

}  // namespace render
