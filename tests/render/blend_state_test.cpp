/*
 * Checks how a material's fields become a blend state, how that state reaches the device, and
 * which sampler states each preset writes. Derivation and application are tested apart: the first
 * compares plain fields, the second sets the fields by hand and reads back what a recording device
 * was told. A value of -1 read back means the state was never written, so the tests also pin down
 * what the code leaves alone.
 */
#include "render/blend_state.h"

#include <gtest/gtest.h>

#include "render/sampler_presets.h"
#include "support/recording_device.h"

using namespace render;

namespace {

using platform::gpu::Blend;
using platform::gpu::Cmp;
using platform::gpu::RenderState;
using platform::gpu::SamplerState;
using platform::gpu::TextureAddress;
using platform::gpu::TextureFilter;
using render::BlendState;
using render::MaterialBlendFields;

TEST(BlendStateFromMaterial, Derivations) {
    struct Case {
        const char* what;
        MaterialBlendFields material;
        // In alphaRef -1 means no alpha test, and in blendKind no blending.
        int32_t alphaRef, blendKind;
        uint8_t skip, depthWrite;
    };
    // The cut-out reference follows 128 times the opacity, cut to an integer: 0.5 gives 64, and
    // 0.3 gives 38.4 and so 38. A huge negative opacity has to end at 0 rather than overflow the
    // conversion, and it does not count as zero opacity, so skip stays 0. When the second field is
    // 1 opacity plays no part, and when it is 3 the defaults stay even with flags and zero
    // opacity.
    const Case cases[] = {
        {"opaque", {true, 0, 0x0, 1.0f}, -1, -1, 0, 1},
        {"additive class", {true, 0, 0x2, 1.0f}, -1, -1, 0, 0},
        {"cut-out", {true, 0, 0x11, 1.0f}, 128, -1, 0, 1},
        {"cut-out by 0x4000", {true, 0, 0x4001, 1.0f}, 128, -1, 0, 1},
        {"premultiplied cut-out", {true, 0, 0x8011, 1.0f}, 128, 1, 0, 1},
        {"cut-out at half opacity", {true, 0, 0x11, 0.5f}, 64, 0, 0, 1},
        {"premultiplied cut-out at half opacity", {true, 0, 0x8011, 0.5f}, 64, 1, 0, 1},
        {"cut-out at zero opacity", {true, 0, 0x11, 0.0f}, 0, 0, 1, 1},
        {"cut-out at a huge negative opacity", {true, 0, 0x11, -6.7e22f}, 0, 0, 0, 1},
        {"alpha-tested alpha class", {true, 0, 0x10, 1.0f}, 0, 0, 0, 1},
        {"alpha-tested premultiplied", {true, 0, 0x8010, 1.0f}, 0, 1, 0, 1},
        {"alpha-tested additive class", {true, 0, 0x12, 1.0f}, -1, 0, 0, 0},
        {"translucent", {true, 0, 0x0, 0.3f}, -1, 0, 0, 1},
        {"cut-out at 0.3 truncates", {true, 0, 0x11, 0.3f}, 38, 0, 0, 1},
        {"refracting without texture", {false, 0, 0x111, 0.0f}, -1, 1, 0, 1},
        {"refracting with texture", {true, 0, 0x100, 1.0f}, -1, -1, 0, 1},
        {"self-lit", {true, 1, 0x0, 1.0f}, -1, 2, 0, 0},
        {"self-lit premultiplied", {true, 1, 0x10, 1.0f}, 0, 1, 0, 0},
        {"self-lit additive class flagged", {true, 1, 0x12, 1.0f}, -1, 1, 0, 0},
        {"self-lit ignores opacity", {true, 1, 0x0, 0.0f}, -1, 2, 0, 0},
        {"other kinds keep the defaults", {true, 3, 0x10, 0.0f}, -1, -1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlendState state;
        state.skip = 7;  // every field is set by the derivation
        // The result is 1 for the skipped material too, so callers have to read skip to learn
        // whether to draw.
        EXPECT_EQ(state.FromMaterial(c.material), 1);
        EXPECT_EQ(state.alphaRef, c.alphaRef);
        EXPECT_EQ(state.blendKind, c.blendKind);
        EXPECT_EQ(state.skip, c.skip);
        EXPECT_EQ(state.depthWrite, c.depthWrite);
    }
}

TEST(BlendStateApply, BlendFactorsAndAlphaTest) {
    struct Case {
        int32_t blendKind, alphaRef;
        Blend source, dest;
        uint32_t blend;
    };
    // Kinds outside 0 to 2 turn blending off, whether -1 or 5, and the factors are then still
    // written, as Zero. The alpha reference varies independently of the kind, so the two halves of
    // Apply cannot lean on each other.
    const Case cases[] = {
        {0, -1, Blend::SrcAlpha, Blend::InvSrcAlpha, 1},
        {1, 64, Blend::One, Blend::InvSrcAlpha, 1},
        {2, 0, Blend::One, Blend::One, 1},
        {-1, -1, Blend::Zero, Blend::Zero, 0},
        {5, 128, Blend::Zero, Blend::Zero, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blendKind);
        render_test::RecordingDevice device;
        BlendState state;
        state.blendKind = c.blendKind;
        state.alphaRef = c.alphaRef;
        state.Apply(device);
        EXPECT_EQ(device.RenderStateValue(RenderState::SrcBlend), int64_t(c.source));
        EXPECT_EQ(device.RenderStateValue(RenderState::DestBlend), int64_t(c.dest));
        EXPECT_EQ(device.RenderStateValue(RenderState::AlphaBlendEnable), c.blend);
        // A reference of 0 still enables the test: with Greater it drops pixels whose alpha is
        // exactly 0.
        if (c.alphaRef >= 0) {
            EXPECT_EQ(device.RenderStateValue(RenderState::AlphaRef), c.alphaRef);
            EXPECT_EQ(device.RenderStateValue(RenderState::AlphaFunc), int64_t(Cmp::Greater));
            EXPECT_EQ(device.RenderStateValue(RenderState::AlphaTestEnable), 1);
            // Two blend factors, the blend switch and three alpha test states. Without the test
            // its reference and function are left out, which makes four.
            EXPECT_EQ(device.renderStates.size(), 6u);
        } else {
            EXPECT_EQ(device.RenderStateValue(RenderState::AlphaTestEnable), 0);
            EXPECT_EQ(device.RenderStateValue(RenderState::AlphaRef), -1);
            EXPECT_EQ(device.renderStates.size(), 4u);
        }
        // Apply does not pass depthWrite on; depth writing is left to the caller.
        EXPECT_EQ(device.RenderStateValue(RenderState::ZWriteEnable), -1);
    }
}

TEST(SamplerPresets, EachSetsItsStage) {
    using Setter = void (*)(platform::gpu::Device&, uint32_t);
    struct Case {
        const char* what;
        Setter set;
        TextureAddress address;
        TextureFilter filter, mip;
        int64_t anisotropy;  // -1: not set
    };
    // The lambdas fix the filter setting so that SetSamplerDefaults fits the two-argument Setter;
    // they capture nothing, which lets them convert to a function pointer. The "wrap aniso" row
    // sets the limit of 16 while its filters stay linear.
    const Case cases[] = {
        {"wrap aniso", render::SetSamplerWrapAniso, TextureAddress::Wrap, TextureFilter::Linear,
         TextureFilter::Linear, 16},
        {"clamp mip", render::SetSamplerClampMip, TextureAddress::Clamp, TextureFilter::Linear,
         TextureFilter::Linear, -1},
        {"clamp", render::SetSamplerClamp, TextureAddress::Clamp, TextureFilter::Linear,
         TextureFilter::None, -1},
        {"border point", render::SetSamplerBorderPoint, TextureAddress::Border,
         TextureFilter::Point, TextureFilter::None, -1},
        {"defaults",
         [](platform::gpu::Device& d, uint32_t stage) { render::SetSamplerDefaults(d, stage, 0); },
         TextureAddress::Wrap, TextureFilter::Linear, TextureFilter::Linear, -1},
        {"defaults, filter setting 2",
         [](platform::gpu::Device& d, uint32_t stage) { render::SetSamplerDefaults(d, stage, 2); },
         TextureAddress::Wrap, TextureFilter::Linear, TextureFilter::Linear, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        render_test::RecordingDevice device;
        // A stage other than 0 exposes a preset that ignores its argument.
        c.set(device, 3);
        // Returns the last value written for a state, as the device would end up with, and checks
        // on the way that each call went to stage 3.
        auto value = [&](SamplerState state) -> int64_t {
            int64_t v = -1;
            for (const auto& call : device.samplerStates) {
                EXPECT_EQ(call.sampler, 3u);
                if (call.state == state) v = call.value;
            }
            return v;
        };
        EXPECT_EQ(value(SamplerState::AddressU), int64_t(c.address));
        EXPECT_EQ(value(SamplerState::AddressV), int64_t(c.address));
        EXPECT_EQ(value(SamplerState::MinFilter), int64_t(c.filter));
        EXPECT_EQ(value(SamplerState::MagFilter), int64_t(c.filter));
        EXPECT_EQ(value(SamplerState::MipFilter), int64_t(c.mip));
        EXPECT_EQ(value(SamplerState::MaxAnisotropy), c.anisotropy);
        // Even the border preset leaves the border colour as it was.
        EXPECT_EQ(value(SamplerState::BorderColor), -1);
    }
}

// Setting 1 changes the minification filter alone to anisotropic and adds the limit of 16;
// magnification stays linear. Settings 0 and 2, in the table above, write no limit at all.
TEST(SamplerPresets, AnisotropicDefaultsWithFilterSettingOne) {
    render_test::RecordingDevice device;
    render::SetSamplerDefaults(device, 0, render::kTextureFilterAnisotropic);
    int64_t minFilter = -1, magFilter = -1, anisotropy = -1;
    for (const auto& call : device.samplerStates) {
        if (call.state == SamplerState::MinFilter) minFilter = call.value;
        if (call.state == SamplerState::MagFilter) magFilter = call.value;
        if (call.state == SamplerState::MaxAnisotropy) anisotropy = call.value;
    }
    EXPECT_EQ(minFilter, int64_t(TextureFilter::Anisotropic));
    EXPECT_EQ(magFilter, int64_t(TextureFilter::Linear));
    EXPECT_EQ(anisotropy, 16);
}

}  // namespace
