/*
 * Gives the named constants of each link class fixed indices and binds the programs of a ShaderSet
 * from the shader package. Drawing code picks constants by the header's enums, so the declarations
 * and the enums have to agree number by number. kBindings lists the programs; BindShaderPackage
 * decides whether binding is due, and BindLinks then walks the table, resolves each entry's group
 * and variant count and binds the program into its link. The table holds accessors instead of link
 * addresses, so it works for whichever set the caller passes.
 */
#include "render/render_shaders.h"

namespace render {

namespace render_shaders {

// Takes indices 0 to 5. The derived links go on at 6 with enum values written out by hand, so a
// constant added here also means renumbering kColorTransform, kVideoPackSize and kVideoSamplerD.
void FN_SCREEN::DeclareConstants() {
    Declare(kScreenProj, "mProj");
    Declare(kCoverageTransform, "coverage_transform");
    Declare(kCoverageClip, "coverage_clip");
    Declare(kCoverageId, "coverage_id");
    Declare(kMaskTransform, "mask_transform");
    Declare(kScreenSaturation, "saturation");
}

// color_transform and FN_VIDEO's video_pack_size both have index 6. That works because the two
// classes derive from FN_SCREEN separately and no link carries both tables.
void FN_SCREEN_EFFECT::DeclareConstants() {
    FN_SCREEN::DeclareConstants();
    Declare(kColorTransform, "color_transform");
}

void FN_VIDEO::DeclareConstants() {
    FN_SCREEN::DeclareConstants();
    Declare(kVideoPackSize, "video_pack_size");
    Declare(kVideoSamplerD, "video_sampler_d");
}

// vs_vmask and ps_vmask both use this table, so an index names the same constant in either link.
void FN_VMASK::DeclareConstants() {
    Declare(kVmaskViewPort, "viewPort");
    Declare(kVmaskTransform, "transform");
    Declare(kVmaskProj, "mProj");
}

void FN_BLOOM::DeclareConstants() {
    Declare(kBrightParam, "brightParam");
    Declare(kBloomSample, "sample");
}

// The enum has to fit the link it is used on: saturation is index 1 here but index 5 in FN_SCREEN.
void FN_SCREEN_FINAL::DeclareConstants() {
    Declare(kFinalViewport, "viewport");
    Declare(kFinalSaturation, "saturation");
    Declare(kGamma0, "gamma0");
    Declare(kGamma1, "gamma1");
    Declare(kGamma2, "gamma2");
    Declare(kFinalBlurExtent, "blurExtent");
    Declare(kFilmGrainParams, "film_grain_params");
}

// RenderTargetSet::DrawComposite sets viewport and blurExtent through this table on
// ps_screen_refraction.
void FN_SCREEN_FILTER::DeclareConstants() {
    Declare(kFilterViewport, "viewport");
    Declare(kFilterBlurExtent, "blurExtent");
    Declare(kFilterBlurCenter, "blurCenter");
}

void FN_EXPLOSION::DeclareConstants() {
    Declare(kExplosionCenter, "explosionCenter");
    Declare(kExplosionExtent, "explosionExtent");
}

void FN_WATER::DeclareConstants() {
    // The position in the list is the index, so the names must follow WaterConstant entry by
    // entry: waterHeight is the third name and kWaterHeight is 2. A name put in the middle needs
    // its enum entry at the same place.
    static constexpr const char* kNames[] = {
        "mViewProj",   "viewPos",    "waterHeight", "reflectOffset", "bumpStrength",
        "bumpScale",   "bumpOffset", "sunDir",      "sunColor",      "waterColor0",
        "waterColor1", "fogAttn",    "cFog"};
    for (int32_t k = 0; k < int32_t(std::size(kNames)); ++k) Declare(k, kNames[k]);
}

// Fills indices 0 to 4; the enums of the derived sky, effect and refraction links start at 5 for
// that reason.
void FN0::DeclareConstants() {
    Declare(kFnWorld, "mWorld");
    Declare(kFnView, "mView");
    Declare(kFnProj, "mProj");
    Declare(kFnViewProj, "mViewProj");
    Declare(kFnTex0, "cTex0");
}

// fogAttn and fogColor land at 7 and 8. FlareConstant is defined through the same two values, so
// moving them here and in SkyConstant moves the flare's colours as well.
void FN_SKY::DeclareConstants() {
    FN0::DeclareConstants();
    Declare(kSkyTex1, "cTex1");
    Declare(kSkyTex1Offset, "tex1Offset");
    Declare(kSkyFogAttn, "fogAttn");
    Declare(kSkyFogColor, "fogColor");
}

// Runs from 5 to 12 after the base's five. VS_PARTICLE inherits the table unchanged, so
// vs_particle takes the same indices as the effect pixel links.
void FN_FX::DeclareConstants() {
    FN0::DeclareConstants();
    Declare(kFxTexPack0, "texPack0");
    Declare(kFxLightAttn0, "lightAttn0");
    Declare(kFxTex0Offset, "tex0Offset");
    Declare(kFxTex0Scale, "tex0Scale");
    Declare(kFxFogAttn, "fogAttn");
    Declare(kFxFogColor, "fogColor");
    Declare(kFxShadowParam, "shadowParam");
    Declare(kFxViewPos, "viewPos");
}

// tex0Offset is 5 and viewPos is 6 here, against 7 and 12 in FN_FX, so the Fx indices don't fit
// vs_refract.
void VS_REFRACT::DeclareConstants() {
    FN0::DeclareConstants();
    Declare(kRefractTex0Offset, "tex0Offset");
    Declare(kRefractViewPos, "viewPos");
    Declare(kRefractLightParam, "lightParam");
}

void VS_REF_BASE::DeclareConstants() {
    // Twenty-five names in RefConstant order, indices 0 to 24; PS_REF_BASE inherits them as they
    // are.
    static constexpr const char* kNames[] = {
        "mViewProj",       "mShadowProj",    "mWorld",          "viewPos",
        "normalScale",     "tex0Offset",     "tex0Scale",       "tex0Mix",
        "lightPos",        "lightInvScale",  "lightAttn",       "diffuseColor",
        "reflectedColor",  "glowColor",      "ambientColor",    "ambientReflection",
        "ambientAttn",     "ambientVolumeD", "ambientVolumeC0", "ambientVolumeC1",
        "fogAttn",         "fogLightAttn",   "fogColor",        "shadowMask",
        "shadowMaskOffset"};
    for (int32_t k = 0; k < int32_t(std::size(kNames)); ++k) Declare(k, kNames[k]);
}

// mOffset follows the base's 25 names as index 25. A name appended to the base list must get its
// enum entry ahead of kRefOffset, or both would be declared under 25.
void FN_REF_PARTICLE::DeclareConstants() {
    VS_REF_BASE::DeclareConstants();
    Declare(kRefOffset, "mOffset");
}

void VS_MERGE_SHADOW::DeclareConstants() {
    Declare(kMergeViewProj, "mViewProj");
    Declare(kMergeWorld, "mWorld");
    Declare(kMergeLightProj, "mLightProj");
    Declare(kMergeLightFilter, "mLightFilter");
    Declare(kMergeNormalScale, "normalScale");
}

void PS_MERGE_SHADOW::DeclareConstants() {
    Declare(0, "alphaRef");
}

// One table for vs_occlusion, the two occlusion pixel programs and ps_dof_depth.
void FN_SHADOW::DeclareConstants() {
    Declare(kShadowViewProj, "mViewProj");
    Declare(kShadowWorld, "mWorld");
    Declare(kDofRange, "dofRange");
    Declare(kShadowNormalScale, "normalScale");
}

void FN_FOOTBALL::DeclareConstants() {
    static constexpr const char* kNames[] = {
        "cTex0",     "coverage_transform", "mWorld",  "mViewProj", "normalScale", "tex0Offset",
        "light_dir", "light_dir2",         "effect1", "effect2",   "rcolor"};
    for (int32_t k = 0; k < int32_t(std::size(kNames)); ++k) Declare(k, kNames[k]);
}

}  // namespace render_shaders

namespace {

using shaderPackage::ProgramKind;
constexpr ProgramKind kVs = ProgramKind::Vertex;
constexpr ProgramKind kPs = ProgramKind::Pixel;

// The values index kShaderGroupNames, so order and number must match it: kHdr is 2 and the name at
// 2 is "hdr.vs". BindLinks also sizes its group array with kGroupCount.
enum Group { kBaseRef, kShadow, kHdr, kScreen, kScreenFx, kFx, kWater, kFootball, kGroupCount };

// Makes an accessor that returns the member as its ShaderLink base. A lambda without captures
// converts to the plain function pointer that ShaderBinding stores.
#define LINK(member) [](ShaderSet& s) -> shaderPackage::ShaderLink& { return s.member; }

// A link may appear twice, once for its vertex and once for its pixel program, as mask, screen,
// fx0, sky, capsule and trail do. The last field is the variant count: 0 binds a single program, a
// positive number a table of that size, and a negative one is a marker that VariantCountOf
// resolves.
const ShaderBinding kBindings[] = {
    {LINK(vs_ref), "vs_ref", kVs, kBaseRef, kRefVertexVariants},
    {LINK(ps_ref), "ps_ref", kPs, kBaseRef, -1},  // the reference pixel key's count
    {LINK(vs_ref_particle), "vs_ref_particle", kVs, kBaseRef, 0},
    {LINK(ps_clip_fragment), "ps_clip_fragment", kPs, kBaseRef, 0},
    {LINK(ps_shadow_bg), "ps_shadow_bg", kPs, kBaseRef, 0},
    {LINK(mask), "vs_mask", kVs, kBaseRef, 0},
    {LINK(mask), "ps_mask", kPs, kBaseRef, 0},
    {LINK(ps_subframe), "ps_subframe", kPs, kScreen, 0},
    {LINK(ps_subframe_r), "ps_subframe_r", kPs, kScreen, 0},
    {LINK(screen), "vs_screen", kVs, kScreen, 0},
    {LINK(screen), "ps_screen", kPs, kScreen, 0},
    {LINK(vs_screen1), "vs_screen1", kVs, kScreen, 0},
    {LINK(ps_screen1), "ps_screen1", kPs, kScreen, kScreenVariants},
    {LINK(ps_screen1_zmask), "ps_screen1_zmask", kPs, kScreen, kScreenVariants},
    {LINK(ps_screen1_effect), "ps_screen1_effect", kPs, kScreen, kScreenVariants},
    {LINK(ps_tmask), "ps_tmask", kPs, kScreen, kTmaskVariants},
    {LINK(vs_vmask), "vs_vmask", kVs, kScreen, kVmaskVariants},
    {LINK(ps_vmask), "ps_vmask", kPs, kScreen, 0},
    {LINK(ps_video_rgbg), "ps_video_rgbg", kPs, kScreen, 0},
    {LINK(vs_video_uyvy), "vs_video_uyvy", kVs, kScreen, 0},
    {LINK(ps_video_uyvy), "ps_video_uyvy", kPs, kScreen, kVideoVariants},
    {LINK(ps_video_yv12), "ps_video_yv12", kPs, kScreen, kVideoVariants},
    {LINK(ps_screen_resample_grid), "ps_screen_resample_grid", kPs, kScreenFx, 0},
    {LINK(ps_screen_refraction), "ps_screen_refraction", kPs, kScreenFx, 0},
    {LINK(ps_screen_final), "ps_screen_final", kPs, kScreenFx, kScreenFinalVariants},
    {LINK(ps_radial_blur), "ps_radial_blur", kPs, kScreenFx, 0},
    {LINK(ps_radial_blur_mask), "ps_radial_blur_mask", kPs, kScreenFx, 0},
    {LINK(ps_explosion), "ps_explosion", kPs, kScreenFx, 0},
    {LINK(ps_explosion_alt), "ps_explosion_alt", kPs, kScreenFx, 0},
    {LINK(vs_water), "vs_water", kVs, kWater, 0},
    {LINK(ps_water), "ps_water", kPs, kWater, kWaterVariants},
    {LINK(fx0), "vs0", kVs, kFx, 0},
    {LINK(fx0), "ps0", kPs, kFx, 0},
    {LINK(ps0c), "ps0c", kPs, kFx, 0},
    {LINK(sky), "vs_sky", kVs, kFx, 0},
    {LINK(sky), "ps_sky", kPs, kFx, 0},
    {LINK(ps_flare), "ps_flare", kPs, kFx, 0},
    {LINK(capsule), "vs_capsule", kVs, kFx, 0},
    {LINK(capsule), "ps_capsule", kPs, kFx, 0},
    {LINK(ps_capsule_pm), "ps_capsule_pm", kPs, kFx, 0},
    {LINK(ps_capsule_refraction), "ps_capsule_refraction", kPs, kFx, 0},
    {LINK(vs_particle), "vs_particle", kVs, kFx, kParticleVariants},
    {LINK(ps_p_i1), "ps_p_i1", kPs, kFx, 0},
    {LINK(ps_p_i2), "ps_p_i2", kPs, kFx, 0},
    {LINK(ps_p_i1_refract), "ps_p_i1_refract", kPs, kFx, 0},
    {LINK(ps_p_i2_refract), "ps_p_i2_refract", kPs, kFx, 0},
    {LINK(ps_p_i1_refract_mask), "ps_p_i1_refract_mask", kPs, kFx, 0},
    {LINK(ps_p_colorid_i1), "ps_p_colorid_i1", kPs, kFx, 0},
    {LINK(ps_p_colorid_i2), "ps_p_colorid_i2", kPs, kFx, 0},
    {LINK(vs_refract), "vs_refract", kVs, kFx, kRefractVariants},
    {LINK(trail), "vs_trail", kVs, kFx, 0},
    {LINK(trail), "ps_trail", kPs, kFx, 0},
    {LINK(ps_trail_rn), "ps_trail_rn", kPs, kFx, 0},
    {LINK(ps_phantom_refract), "ps_phantom_refract", kPs, kFx, 0},
    {LINK(ps_phantom_refract_a), "ps_phantom_refract_a", kPs, kFx, 0},
    {LINK(vs_merge_shadow), "vs_merge_shadow", kVs, kShadow, kMergeShadowVertexVariants},
    {LINK(ps_merge_shadow_split3), "ps_merge_shadow_split3", kPs, kShadow, -2},
    {LINK(vs_occlusion), "vs_occlusion", kVs, kShadow, kOcclusionVariants},
    {LINK(ps_occlusion), "ps_occlusion", kPs, kShadow, 0},
    {LINK(ps_occlusion1), "ps_occlusion1", kPs, kShadow, 0},
    {LINK(ps_dof_depth), "ps_dof_depth", kPs, kShadow, 0},
    {LINK(psBrightFilter), "psBrightFilter", kPs, kHdr, 0},
    {LINK(psGauss5x5), "psGauss5x5", kPs, kHdr, 0},
    {LINK(psGauss15x1), "psGauss15x1", kPs, kHdr, 0},
    {LINK(psLinear2x2), "psLinear2x2", kPs, kHdr, 0},
    {LINK(psLinear4x4), "psLinear4x4", kPs, kHdr, 0},
    {LINK(psLinear4x4_gray), "psLinear4x4_gray", kPs, kHdr, 0},
    {LINK(ps_football), "ps_football", kPs, kFootball, 0},
    {LINK(vs_football), "vs_football", kVs, kFootball, kFootballVariants},
};
#undef LINK
// 63 links of which six take a program pair give 69 entries. Adding a program means changing
// kShaderSetProgramCount too, which is also the length callers of ShaderBindings rely on.
static_assert(std::size(kBindings) == kShaderSetProgramCount);

// The two counts that follow from a key (stored as -1 and -2 above).
int32_t VariantCountOf(const ShaderBinding& binding) {
    // The markers must be replaced before the count reaches the package, so binding code asks here
    // instead of reading the field.
    if (binding.variants == -1) return shaderPackage::ReferencePixelVariantCount();
    if (binding.variants == -2) return shaderPackage::ShadowMergeVariantCount();
    return binding.variants;
}

}  // namespace

// Returns only the start of the table; its length is kShaderSetProgramCount.
const ShaderBinding* ShaderBindings() {
    return kBindings;
}

int32_t ShaderBindingVariants(const ShaderBinding& binding) {
    return VariantCountOf(binding);
}

// Walks the table from first to last, so the table's order is the order in which the package
// receives the links.
void BindLinks(shaderPackage::Package* package, platform::gpu::Device* device, ShaderSet* set) {
    int32_t groups[kGroupCount];
    // Each group is looked up once by name, and the 69 bindings then share the eight results.
    for (int32_t g = 0; g < kGroupCount; ++g) groups[g] = package->FindGroup(kShaderGroupNames[g]);
    for (const ShaderBinding& binding : kBindings) {
        shaderPackage::ShaderLink& link = binding.link(*set);
        const int32_t group = groups[binding.group];
        const int32_t variants = VariantCountOf(binding);
        // A count of 0 means no variant table at all, which is a different call from a table with
        // one entry.
        if (variants == 0) {
            package->BindProgram(device, &link, group, binding.program, binding.kind);
        } else {
            package->BindProgramVariants(device, &link, variants, group, binding.program,
                                         binding.kind);
        }
    }
}

void BindShaderPackage(platform::gpu::Device* device, shaderPackage::Package* package,
                       ShaderSet* set) {
    // A non-null Head marks a package that has been bound, so a repeated call returns without
    // touching the set, even if it is another set.
    if (package == nullptr || package->Head() != nullptr) return;
    BindLinks(package, device, set);
}

}  // namespace render
