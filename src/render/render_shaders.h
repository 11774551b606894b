// The link classes of the renderer's programs (each fixes the named
// constants its programs take, a derived class appending to its base's) and
// the shader set: one link per program or program pair the renderer draws
// with, bound from the shader package in a fixed order.
#pragma once

#include <cstdint>
#include <iterator>

#include "render/render_namespace.h"
#include "render/shader_package.h"

namespace render {

namespace render_shaders {

using shaderPackage::ShaderLink;

#define RENDER_SHADER_LINK(Name, Base)    \
    struct Name : Base {                  \
        void DeclareConstants() override; \
    }

RENDER_SHADER_LINK(FN_SCREEN, ShaderLink);
RENDER_SHADER_LINK(FN_SCREEN_EFFECT, FN_SCREEN);
RENDER_SHADER_LINK(FN_VIDEO, FN_SCREEN);
RENDER_SHADER_LINK(FN_VMASK, ShaderLink);
// No constants: the base's empty declaration.
struct PS_TMASK : ShaderLink {};
RENDER_SHADER_LINK(FN_BLOOM, ShaderLink);
RENDER_SHADER_LINK(FN_SCREEN_FINAL, ShaderLink);
RENDER_SHADER_LINK(FN_SCREEN_FILTER, ShaderLink);
RENDER_SHADER_LINK(FN_EXPLOSION, ShaderLink);
RENDER_SHADER_LINK(FN_WATER, ShaderLink);
RENDER_SHADER_LINK(FN0, ShaderLink);
RENDER_SHADER_LINK(FN_SKY, FN0);
RENDER_SHADER_LINK(FN_FX, FN0);
RENDER_SHADER_LINK(VS_REFRACT, FN0);
struct VS_PARTICLE : FN_FX {};
RENDER_SHADER_LINK(VS_REF_BASE, ShaderLink);
struct PS_REF_BASE : VS_REF_BASE {};
RENDER_SHADER_LINK(FN_REF_PARTICLE, VS_REF_BASE);
RENDER_SHADER_LINK(VS_MERGE_SHADOW, ShaderLink);
RENDER_SHADER_LINK(PS_MERGE_SHADOW, ShaderLink);
RENDER_SHADER_LINK(FN_SHADOW, ShaderLink);
RENDER_SHADER_LINK(FN_FOOTBALL, ShaderLink);

#undef RENDER_SHADER_LINK

// Constant indices, for drawing code that sets constants by index.
enum ScreenConstant {
    kScreenProj,
    kCoverageTransform,
    kCoverageClip,
    kCoverageId,
    kMaskTransform,
    kScreenSaturation,
    kColorTransform = 6,
    kVideoPackSize = 6,
    kVideoSamplerD = 7
};
enum VmaskConstant { kVmaskViewPort, kVmaskTransform, kVmaskProj };
enum BloomConstant { kBrightParam, kBloomSample };
enum ScreenFinalConstant {
    kFinalViewport,
    kFinalSaturation,
    kGamma0,
    kGamma1,
    kGamma2,
    kFinalBlurExtent,
    kFilmGrainParams
};
enum ScreenFilterConstant { kFilterViewport, kFilterBlurExtent, kFilterBlurCenter };
// The explosion programs: (centre u + 0.5, centre v + 0.5, 0, intensity) and
// (aspect x extent, extent, aspect x noise, noise).
enum ExplosionConstant { kExplosionCenter, kExplosionExtent };
enum WaterConstant {
    kWaterViewProj,
    kWaterViewPos,
    kWaterHeight,
    kReflectOffset,
    kBumpStrength,
    kBumpScale,
    kBumpOffset,
    kSunDir,
    kSunColor,
    kWaterColor0,
    kWaterColor1,
    kWaterFogAttn,
    kWaterFog
};
enum Fn0Constant { kFnWorld, kFnView, kFnProj, kFnViewProj, kFnTex0 };
enum SkyConstant { kSkyTex1 = 5, kSkyTex1Offset, kSkyFogAttn, kSkyFogColor };
// The flare program (a sky link) takes its two colours in the fog pair.
enum FlareConstant { kFlareColour0 = kSkyFogAttn, kFlareColour1 = kSkyFogColor };
enum FxConstant {
    kFxTexPack0 = 5,
    kFxLightAttn0,
    kFxTex0Offset,
    kFxTex0Scale,
    kFxFogAttn,
    kFxFogColor,
    kFxShadowParam,
    kFxViewPos
};
enum RefractConstant { kRefractTex0Offset = 5, kRefractViewPos, kRefractLightParam };
enum RefConstant {
    kRefViewProj,
    kRefShadowProj,
    kRefWorld,
    kRefViewPos,
    kRefNormalScale,
    kRefTex0Offset,
    kRefTex0Scale,
    kRefTex0Mix,
    kRefLightPos,
    kRefLightInvScale,
    kRefLightAttn,
    kRefDiffuseColor,
    kRefReflectedColor,
    kRefGlowColor,
    kRefAmbientColor,
    kRefAmbientReflection,
    kRefAmbientAttn,
    kRefAmbientVolumeD,
    kRefAmbientVolumeC0,
    kRefAmbientVolumeC1,
    kRefFogAttn,
    kRefFogLightAttn,
    kRefFogColor,
    kRefShadowMask,
    kRefShadowMaskOffset,
    kRefOffset
};
enum MergeShadowConstant {
    kMergeViewProj,
    kMergeWorld,
    kMergeLightProj,
    kMergeLightFilter,
    kMergeNormalScale
};
enum ShadowConstant { kShadowViewProj, kShadowWorld, kDofRange, kShadowNormalScale };
enum FootballConstant {
    kBallTex0,
    kBallCoverageTransform,
    kBallWorld,
    kBallViewProj,
    kBallNormalScale,
    kBallTex0Offset,
    kBallLightDir,
    kBallLightDir2,
    kBallEffect1,
    kBallEffect2,
    kBallRColor
};

}  // namespace render_shaders

// Variant counts fixed per program.
constexpr int32_t kScreenVariants = 120;
constexpr int32_t kVmaskVariants = 2;
constexpr int32_t kTmaskVariants = 3;
constexpr int32_t kVideoVariants = 32;
constexpr int32_t kScreenFinalVariants = 8;
constexpr int32_t kWaterVariants = 16;
constexpr int32_t kParticleVariants = 6;
constexpr int32_t kRefractVariants = 2;
constexpr int32_t kRefVertexVariants = 32;
constexpr int32_t kMergeShadowVertexVariants = 4;
constexpr int32_t kOcclusionVariants = 4;
constexpr int32_t kFootballVariants = 4;

// Programs the package holds for the shader set.
constexpr int32_t kShaderSetProgramCount = 69;
constexpr int32_t kShaderSetLinkCount = 63;
// The package's source groups, in the order BindLinks looks them up.
constexpr const char* kShaderGroupNames[] = {"base_ref.vs", "shadow.vs", "hdr.vs",   "screen.vs",
                                             "screenfx.vs", "fx.vs",     "water.vs", "football.vs"};

struct ShaderSet {
    render_shaders::FN_SCREEN vs_screen1;
    render_shaders::FN_SCREEN ps_screen1;
    render_shaders::FN_SCREEN ps_screen1_zmask;
    render_shaders::FN_SCREEN_EFFECT ps_screen1_effect;
    render_shaders::FN_VMASK vs_vmask;
    render_shaders::FN_VMASK ps_vmask;
    render_shaders::PS_TMASK ps_tmask;
    render_shaders::FN_SCREEN screen;
    render_shaders::FN_SCREEN ps_subframe;
    render_shaders::FN_SCREEN ps_subframe_r;
    render_shaders::FN_VIDEO ps_video_rgbg;
    render_shaders::FN_VIDEO vs_video_uyvy;
    render_shaders::FN_VIDEO ps_video_uyvy;
    render_shaders::FN_VIDEO ps_video_yv12;
    render_shaders::FN_BLOOM psBrightFilter;
    render_shaders::FN_BLOOM psGauss5x5;
    render_shaders::FN_BLOOM psGauss15x1;
    render_shaders::FN_BLOOM psLinear2x2;
    render_shaders::FN_BLOOM psLinear4x4;
    render_shaders::FN_BLOOM psLinear4x4_gray;
    render_shaders::FN_SCREEN_FINAL ps_screen_final;
    render_shaders::FN_SCREEN_FILTER ps_radial_blur;
    render_shaders::FN_SCREEN_FILTER ps_radial_blur_mask;
    render_shaders::FN_SCREEN_FILTER ps_screen_resample_grid;
    render_shaders::FN_SCREEN_FILTER ps_screen_refraction;
    render_shaders::FN_EXPLOSION ps_explosion;
    render_shaders::FN_EXPLOSION ps_explosion_alt;
    render_shaders::FN_WATER vs_water;
    render_shaders::FN_WATER ps_water;
    render_shaders::FN0 fx0;
    render_shaders::FN0 ps0c;
    render_shaders::FN_SKY sky;
    render_shaders::FN_SKY ps_flare;
    render_shaders::VS_PARTICLE vs_particle;
    render_shaders::FN_FX ps_p_i1;
    render_shaders::FN_FX ps_p_i2;
    render_shaders::FN_FX ps_p_i1_refract;
    render_shaders::FN_FX ps_p_i2_refract;
    render_shaders::FN_FX ps_p_i1_refract_mask;
    render_shaders::FN_REF_PARTICLE vs_ref_particle;
    render_shaders::FN_FX ps_p_colorid_i1;
    render_shaders::FN_FX ps_p_colorid_i2;
    render_shaders::VS_REFRACT vs_refract;
    render_shaders::FN_FX trail;
    render_shaders::FN_FX ps_trail_rn;
    render_shaders::FN_FX ps_phantom_refract;
    render_shaders::FN_FX ps_phantom_refract_a;
    render_shaders::FN_FX capsule;
    render_shaders::FN_FX ps_capsule_pm;
    render_shaders::FN_FX ps_capsule_refraction;
    render_shaders::VS_REF_BASE vs_ref;
    render_shaders::PS_REF_BASE ps_ref;
    render_shaders::PS_REF_BASE ps_clip_fragment;
    render_shaders::PS_REF_BASE ps_shadow_bg;
    shaderPackage::ShaderLink mask;
    render_shaders::VS_MERGE_SHADOW vs_merge_shadow;
    render_shaders::PS_MERGE_SHADOW ps_merge_shadow_split3;
    render_shaders::FN_SHADOW vs_occlusion;
    render_shaders::FN_SHADOW ps_occlusion;
    render_shaders::FN_SHADOW ps_occlusion1;
    render_shaders::FN_SHADOW ps_dof_depth;
    render_shaders::FN_FOOTBALL ps_football;
    render_shaders::FN_FOOTBALL vs_football;
};

// One program of the binding order: its link, name, kind, group (index
// into kShaderGroupNames) and variant count (0: bound without a table).
struct ShaderBinding {
    shaderPackage::ShaderLink& (*link)(ShaderSet& set);
    const char* program;
    shaderPackage::ProgramKind kind;
    int32_t group;
    int32_t variants;
};
// The programs in binding order.
const ShaderBinding* ShaderBindings();
// The variant count a binding passes (0: none).
int32_t ShaderBindingVariants(const ShaderBinding& binding);

// Binds the programs to the set in their order; device may be null
// (registers resolved, no shader objects).
void BindLinks(shaderPackage::Package* package, platform::gpu::Device* device, ShaderSet* set);
// Binds when the package exists and is not bound yet.
void BindShaderPackage(platform::gpu::Device* device, shaderPackage::Package* package,
                       ShaderSet* set);

}  // namespace render
