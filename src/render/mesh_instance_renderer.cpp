/*
 * Draws the subsets and decals of one model part: picks shader variants, binds textures and
 * constants, then issues one draw per light. Init takes the part and its lasting flags. SetSubset
 * or DrawDecal then takes a material, BindMaterial adds the flags its textures allow, and
 * BindVertexProgram and DrawPass turn those flags into shader keys and constants. The flags, the
 * taken lights, the blend state and the fog values are members shared by these steps, so each step
 * reads what earlier ones left. Ambient, glow and fog belong to pass 0 together with the first
 * light; later passes only add one light each.
 */
#include "render/mesh_instance_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/camera.h"
#include "render/draw_statistics.h"
#include "render/image_package.h"
#include "render/mesh_drawing.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/render_shaders.h"
#include "render/sampler_presets.h"
#include "render/texture_handle.h"
#include "render/vertex_layouts.h"
#include "render/view.h"

namespace render {

namespace {

// i mod n in 0..n-1, also for i below 0.
int32_t Wrap(int64_t i, int32_t n) {
    // In C++ the remainder takes the sign of i, so -1 mod 4 gives -1 here and 3 after the
    // correction. n must be above 0; callers test their counts or columns first. The 64-bit
    // argument lets a caller pass whole + 1 without overflow.
    const int64_t r = i % n;
    return int32_t(r < 0 ? r + n : r);
}

// At e = 0 the result is exactly a for finite inputs, so a single key, whose two ends are the same
// key, gives its own value.
float Lerp(float a, float b, float e) {
    return a + (b - a) * e;
}

}  // namespace

// Finds the two keys around the time, then blends frame values and opacities with the same weight.
// times must ascend, as the search relies on it. Returns false only when there are no keys;
// otherwise the caller must test hasFrames and hasOpacity, because the values of an absent channel
// are not written.
bool MaterialAnimation::Sample(double time, AnimationSample& out) const {
    if (keyCount <= 0 || times == nullptr) return false;
    const float last = times[keyCount - 1];
    // The track does not loop: times past the last key hold the last key, and negative times count
    // as 0.
    const float t = float(time < 0.0 ? 0.0 : (time > last ? last : time));
    int32_t segment = 0;
    float e = 0.0f;
    if (keyCount >= 2) {
        int32_t lo = 0;
        // Segments run from key i to key i + 1, so the last one starts at keyCount - 2. With times
        // 0, 1, 3, 6 and t = 4, the first mid is 1; 4 lies past times[2] = 3, so lo becomes 2 and
        // the search ends. Then e = (4 - 3) / 3, a third of the way.
        int32_t hi = keyCount - 2;
        while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            if (t < times[mid]) {
                hi = mid;
            } else if (t > times[mid + 1]) {
                lo = mid + 1;
            } else {
                // Closing the range ends the loop. A time exactly on an inner key fits both
                // neighbouring segments, and either one blends to that key's value.
                lo = hi = mid;
            }
        }
        segment = lo;
        const float span = times[segment + 1] - times[segment];
        // Two keys at the same time have no span; taking the earlier one avoids a division by
        // zero.
        e = span > 0.0f ? (t - times[segment]) / span : 0.0f;
    }
    // With one key there is no segment + 1 to read, so both ends of the blend are key 0.
    const int32_t nextKey = keyCount >= 2 ? segment + 1 : segment;
    out.hasFrames = frameValues != nullptr ? 1 : 0;
    if (out.hasFrames != 0) {
        const float v = Lerp(frameValues[segment], frameValues[nextKey], e);
        // A value such as 2.25 means frame entry 2 blending a quarter of the way to entry 3. With
        // a list of 3 entries the next one wraps round to entry 0.
        out.fraction = v - std::floor(v);
        // Values past any frame list's length wrap alike; keep the
        // conversion defined (a NaN counts as 0).
        const float bounded = v > 1e9f ? 1e9f : (v < -1e9f ? -1e9f : (v == v ? v : 0.0f));
        const int64_t whole = int64_t(bounded);
        if (frames == nullptr || frameCount <= 0) {
            // Without a frame list, hasFrames stays set and both frames are cell 0 of the atlas.
            out.current = out.next = 0;
        } else {
            out.current = frames[Wrap(whole, frameCount)];
            out.next = frames[Wrap(whole + 1, frameCount)];
        }
    }
    out.hasOpacity = opacities != nullptr ? 1 : 0;
    if (out.hasOpacity != 0) out.opacity = Lerp(opacities[segment], opacities[nextKey], e);
    return true;
}

// Current and next are the same frame, so blending between them changes nothing. An index outside
// the list wraps, and a missing or empty list gives frame 0. The other fields of the sample are
// left alone.
void SpriteFrames::Select(int32_t i, AnimationSample& out) const {
    const int32_t frame = frames != nullptr && count > 0 ? frames[Wrap(i, count)] : 0;
    out.current = out.next = frame;
}

// Works out a subset's opacity and atlas offsets before it is drawn. The opacity is written into
// the material record itself, so it must be in place before anything reads
// MaterialFields::Opacity. A null instance is allowed and means no animation.
void SubsetDrawState::Prepare(MaterialRecord& material, const MaterialEntry* entry,
                              const RenderInstance* instance) {
    // Cleared before the early returns below; otherwise a subset without animation would keep the
    // offsets and blend of the one before it.
    for (float& o : atlasOffsets) o = 0.0f;
    frameBlend = 0.0f;
    flags &= ~kMeshBlendFrames;
    // A material flagged as having its own opacity keeps it against the table, but not against an
    // animated opacity, which is applied further down.
    if ((material.flags & kMaterialOwnOpacity) == 0 && entry != nullptr) {
        MaterialFields::SetOpacity(material, entry->opacity);
    }
    const int32_t track = MaterialFields::AnimationTrack(material);
    // The track number is model data, so it is checked against the instance's slots; a negative
    // one means not animated.
    if (instance == nullptr || track < 0 || track >= instance->animationSlotCount) return;
    const MaterialAnimationSlot& slot = instance->animationSlots[track];
    AnimationSample sample;
    if (slot.track == nullptr || !slot.track->Sample(slot.time, sample)) return;
    // Applied after the table's opacity so that the animation wins.
    if (sample.hasOpacity != 0) MaterialFields::SetOpacity(material, sample.opacity);
    if (sample.hasFrames == 0) return;
    const MaterialAnimation& a = *slot.track;
    // A column count of 0 would divide by zero below, so it is read as a single column.
    const int32_t c = a.columns > 0 ? a.columns : 1;
    // Frames are numbered row by row. Frame 6 in an atlas of 4 columns is column 2, row 1; with
    // cells of 0.25 by 0.5 its offset is (0.5, 0.5). The first pair is the current frame, the
    // second the next one.
    atlasOffsets[0] = float(Wrap(sample.current, c)) * a.cellWidth;
    atlasOffsets[1] = float(sample.current / c) * a.cellHeight;
    atlasOffsets[2] = float(Wrap(sample.next, c)) * a.cellWidth;
    atlasOffsets[3] = float(sample.next / c) * a.cellHeight;
    // Only tracks with this bit choose the pixel variant that blends frames. The fraction is
    // stored either way.
    if ((a.flags & 1) != 0) flags |= kMeshBlendFrames;
    frameBlend = sample.fraction;
}

}  // namespace render

// ---------------------------------------------------------------------------
// The renderer record

namespace render {

namespace {

using shaderPackage::ShaderLink;
namespace rs = render_shaders;

constexpr float kPi = 3.14159265358979323846f;
// Indices into the device's globalImages. Image 0 stands in for a missing diffuse, environment or
// clip texture, 1 fills the environment and reflection stages when there is no reflection, and 3
// stands in for a missing second texture.
constexpr uint32_t kGlobalTex0 = 0;
constexpr uint32_t kGlobalTex1 = 1;
constexpr uint32_t kGlobalTexn0 = 3;

void SetGlobal(dx9::Device& device, uint32_t stage, uint32_t image) {
    SetImageTexture(device, stage, device.globalImages[image]);
}

TextureHandle* HandleOf(const runtime::TextureSlot* slot) {
    if (slot == nullptr) return nullptr;
    TextureHandle* handle = RunTimeRef<TextureHandle>{slot->texture}.Get();
    return handle != nullptr && handle->texture != nullptr ? handle : nullptr;
}

// The cast holds only while the object behind the reference really is an ImageRecord. A null slot
// gives null, which callers treat as no image.
const imagePackage::ImageRecord* ImageOf(const RunTimeRef<PackageImage>* slot) {
    return slot != nullptr ? reinterpret_cast<const imagePackage::ImageRecord*>(slot->Get())
                           : nullptr;
}

void Four(float (&out)[4], float x, float y, float z, float w) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

void Scale(float (&v)[4], const float (&by)[4]) {
    for (int k = 0; k < 4; ++k) v[k] *= by[k];
}

void Scale(float (&v)[4], float by) {
    for (float& x : v) x *= by;
}

// The fourth component is left alone, unlike in the Scale overloads.
void ScaleRgb(float (&v)[4], const float* rgb) {
    for (int k = 0; k < 3; ++k) v[k] *= rgb[k];
}

// tan(s pi / 2) of a reflection's sharpness.
float Sharpness(const ReflectionRecord& r) {
    // A sharpness of 0.5 gives tan(pi / 4) = 1, and values near 1 grow very large. DrawPass uses 1
    // / (result + 1) as a weight, which is then 0.5 and falls towards 0.
    return std::tan(r.sharpness * kPi / 2.0f);
}

MaterialTableView TableOf(const View* view) {
    return MaterialTableView(view != nullptr ? view->materialTable : nullptr);
}

}  // namespace

// Both outcomes bind something, so the stage does not keep the texture of an earlier material.
void BindMaterialTexture(dx9::Device& device, uint32_t stage, const runtime::TextureSlot* slot) {
    if (TextureHandle* handle = HandleOf(slot)) {
        SetTexture(device, stage, handle);
    } else {
        SetGlobal(device, stage, kGlobalTex0);
    }
}

void BindMaterialNormalMap(dx9::Device& device, uint32_t stage, const runtime::TextureSlot* slot) {
    if (TextureHandle* handle = HandleOf(slot)) {
        SetTexture(device, stage, handle);
    } else {
        SetGlobal(device, stage, kGlobalTexn0);
    }
}

// Takes a part and works out what holds for all its subsets. view must be set beforehand, because
// the material table is read from it here. The flags gathered end up in baseFlags, from which each
// subset starts again.
void MeshInstanceRenderer::Init(dx9::Device& device, PartRenderData& p) {
    (void)device;
    part = &p;
    mesh = p.mesh;
    // Checked once per part; DrawSubsets relies on it to use DrawPlacedSubset, which expects
    // arrays that fit.
    meshArraysFit = mesh != nullptr && MeshVertexArraysFit(*mesh);
    flags = 0;
    table = TableOf(view);
    const MeshPlacement* placement = mesh != nullptr ? mesh->Placement() : nullptr;
    // A mesh without a place in the shared buffers can only be drawn from processor memory, which
    // also moves its skinning to the processor.
    if (placement == nullptr || placement->bufferIndex == -1) flags |= kMeshProcessorVertices;
    const DrawParams* params = p.drawParams;
    const auto* fog =
        params != nullptr ? static_cast<const AreaLightParams*>(params->fogOverride) : nullptr;
    if (fog != nullptr && fog->layerFogOpacity.IsNumber()) {
        const float start = fog->layerFogStart.Number();
        // An end at or before the start would give a zero or negative divisor; the range is never
        // taken smaller than kMinFogRange.
        const float d = std::max(fog->layerFogEnd.Number() - start, kMinFogRange);
        // The first two numbers are the offset and slope of a line that is 0 at the start and 1 at
        // the end. A start of 10 and an end of 30, if that range is above kMinFogRange, give -0.5
        // and 0.05, so 30 * 0.05 - 0.5 = 1.
        Four(fogRamp, -start / d, 1.0f / d, fog->layerFogOpacity.Number(), 0.0f);
        const float intensity = fog->layerFogColorIntensity.Number();
        const EffectParam& c = fog->layerFogColor;
        Four(fogColour, c.value[0] * intensity, c.value[1] * intensity, c.value[2] * intensity,
             0.0f);
        // Tells BindVertexProgram to keep these fog values instead of loading the view's, and adds
        // 16 to the vertex key.
        flags |= kMeshOwnFog;
    }
    const auto* morphs = static_cast<const MorphList*>(p.morphList);
    if (morphs != nullptr && morphs->count > 0) flags |= kMeshMorphed;
    if ((p.flags & kPartUnscaledGlow) != 0) flags |= kMeshUnscaledGlow;
    // Saved before any subset adds its own flags; TakeMaterial goes back to this value for each
    // material.
    baseFlags = flags;
}

// Appends one light and works out the constants that depend on the light alone, so a pass only has
// to scale them. lights, attenuation and lightPasses share the index lightCount. There must be
// room for one more: the calling loops test lightCount against kDrawMaxLights first.
void MeshInstanceRenderer::TakeLight(const SceneLight* light) {
    lights[lightCount] = light;
    light->AttenuationTerms(attenuation[lightCount][0], attenuation[lightCount][1]);
    LightPass& p = lightPasses[lightCount];
    Four(p.position, light->position.x, light->position.y, light->position.z, 0.0f);
    Four(p.inverseRadii, light->inverseRadii[0], light->inverseRadii[1], light->inverseRadii[2],
         0.0f);
    // Only the intensity is folded in here. Exposure and material colour vary with view and
    // subset, so DrawPass applies them.
    p.colour[0] = light->colour.x * light->intensity;
    p.colour[1] = light->colour.y * light->intensity;
    p.colour[2] = light->colour.z * light->intensity;
    p.specularFactor = light->specularFactor;
    p.term3 = light->attenuationTerm3;
    // The light-kind field of the pixel key, already multiplied by its weight of 24. PixelKey
    // derives the same two numbers and must stay in step.
    p.key = (light->flags & kLightInAmbientVolumes) != 0 ? 48 : 24;
    // The channel later indexes a four-float mask. Anything outside 0..3, or a light without a
    // shadow slot, becomes -1, which DrawPass tests before writing.
    p.shadowChannel =
        light->shadowSlot != nullptr && light->shadowChannel >= 0 && light->shadowChannel < 4
            ? light->shadowChannel
            : -1;
    p.specular = (light->flags & kLightSpecular) != 0;
    p.noFog = light->noFog != 0;
    // Raised last, since the lines above use it as the index of the new entry.
    ++lightCount;
}

// Takes the part's own lights, in list order, for a subset drawn as a whole. Null entries and
// lights that fail the ambient rule take up no place.
void MeshInstanceRenderer::CollectLights() {
    lightCount = 0;
    bool shadowed = false;
    const DrawParams* params = part != nullptr ? part->drawParams : nullptr;
    const int32_t n = params != nullptr ? std::min(params->lightCount, kDrawMaxLights) : 0;
    for (int32_t i = 0; i < n && lightCount < kDrawMaxLights; ++i) {
        const SceneLight* light = params->lights[i];
        if (light == nullptr) continue;
        // Noted before the ambient rule is applied, so a light that casts shadows counts here even
        // when it is not drawn.
        if (light->shadowSlot != nullptr) shadowed = true;
        if (PassesAmbientRule(*light)) TakeLight(light);
    }
    // Clears the rest of the array so no pointer from an earlier selection remains past
    // lightCount.
    for (int32_t i = lightCount; i < kDrawMaxLights; ++i) lights[i] = nullptr;
    if (!shadowed && (part == nullptr || (part->flags & kPartLit) == 0)) {
        baseFlags |= kMeshNoShadowMask;
    }
}

// Replaces the taken lights with those of one light group: first the scene's static lights the
// group names, then the part's own lights in the places left. Null or empty indices leave just the
// part's own.
void MeshInstanceRenderer::SelectGroupLights(const int32_t* indices, int32_t count) {
    lightCount = 0;
    const DrawParams* params = part != nullptr ? part->drawParams : nullptr;
    const int32_t own = params != nullptr ? std::min(params->lightCount, kDrawMaxLights) : 0;
    int32_t n = count > 0 && indices != nullptr ? count : 0;
    // If both lists together exceed the limit, the group gives up one place. A group that fills
    // the limit next to one own light thus loses its last light and the own light is still drawn.
    // Further own lights are cut off by the loop's limit.
    if (n > 0 && n + own > kDrawMaxLights) --n;
    int32_t staticCount = 0;
    const SceneLight* statics = view != nullptr && view->scene != nullptr
                                    ? view->scene->StaticLights(staticCount)
                                    : nullptr;
    for (int32_t i = 0; i < n && lightCount < kDrawMaxLights; ++i) {
        const int32_t index = indices[i];
        // An index past the scene's lights names no light.
        if (statics == nullptr || index < 0 || index >= staticCount) continue;
        const SceneLight& light = statics[index];
        // Static lights must also be enabled, since the group lists them by index whatever their
        // state. The part's own lights below are not asked for that bit.
        if ((light.enabled & 1) != 0 && PassesAmbientRule(light)) TakeLight(&light);
    }
    for (int32_t i = 0; i < own && lightCount < kDrawMaxLights; ++i) {
        const SceneLight* light = params->lights[i];
        if (light != nullptr && PassesAmbientRule(*light)) TakeLight(light);
    }
    for (int32_t i = lightCount; i < kDrawMaxLights; ++i) lights[i] = nullptr;
}

// Makes a material current, shared by subsets and decals. Must run before BindMaterial, which adds
// to the flags set here.
void MeshInstanceRenderer::TakeMaterial(MaterialRecord& m, const RenderInstance* instance) {
    material = &m;
    // Comes before the blend state is built, because Prepare may change the opacity that
    // FromMaterial is given.
    state.Prepare(m, table.Entry(MaterialFields::TableIndex(m)), instance);
    const runtime::TextureSlot* first = m.slots[0].Get<const runtime::TextureSlot>();
    blend.FromMaterial(
        {first != nullptr, MaterialFields::Kind(m), m.flags, MaterialFields::Opacity(m)});
    // Assigned, not added to: this drops the second-texture, reflection, lightmap and volume flags
    // that BindMaterial set for the previous material.
    flags = baseFlags | state.flags;
}

// Must succeed before DrawSubsets. On false the material stays null, and DrawSubsets then returns
// without drawing.
bool MeshInstanceRenderer::SetSubset(const MeshSubset& s, const RenderInstance* instance) {
    subset = &s;
    material = s.material.Get<MaterialRecord>();
    if (material == nullptr) return false;
    TakeMaterial(*material, instance);
    return true;
}

int32_t MeshInstanceRenderer::BindMaterial(dx9::Device& device) {
    tableEntry = table.Entry(MaterialFields::TableIndex(*material));
    reflectionEntry = tableEntry != nullptr ? table.Reflection(tableEntry->reflection) : nullptr;
    reflectionAmount = 0.0f;
    // A reflection needs a table entry, a reflection record, the device option and a texture. If
    // one is lacking the amount stays 0, and that single number turns the reflection off in
    // everything that follows.
    if (tableEntry != nullptr && reflectionEntry != nullptr &&
        device.options.shaderOptions[3] != 0 &&
        table.ReflectionTexture(reflectionEntry->texture) != nullptr) {
        reflectionAmount = tableEntry->reflectionFactor * reflectionEntry->strength;
    }
    // Kept even when the reflection amount is 0, because DrawPass sends it with the light's
    // attenuation whenever there is a reflection record.
    sharpness = reflectionEntry != nullptr ? Sharpness(*reflectionEntry) : 0.0f;
    platform::gpu::Device* gpu = device.GetDevice();

    const auto* first = material->slots[0].Get<const runtime::TextureSlot>();
    BindMaterialTexture(device, kStageDiffuse, first);
    const auto* second = material->slots[2].Get<const runtime::TextureSlot>();
    // The flag follows the slot, not the texture behind it: a slot whose texture is not there
    // draws with global image 3 and still selects the variant with a second texture.
    if (second != nullptr && (material->flags & kMaterialNoSecondTexture) == 0) {
        BindMaterialNormalMap(device, kStageSecond, second);
        SetSamplerWrapAniso(*gpu, kStageSecond);
        flags |= kMeshSecondTexture;
    } else {
        SetGlobal(device, kStageSecond, kGlobalTexn0);
    }
    // A non-zero amount implies that reflectionEntry is set, so it is used below without another
    // test.
    if (reflectionAmount != 0.0f) {
        const auto* environment = material->slots[3].Get<const runtime::TextureSlot>();
        if (TextureHandle* handle = HandleOf(environment)) {
            SetTexture(device, kStageEnvironment, handle);
            SetSamplerWrapAniso(*gpu, kStageEnvironment);
        } else {
            SetGlobal(device, kStageEnvironment, kGlobalTex0);
        }
        SetImageTexture(device, kStageReflection,
                        ImageOf(table.ReflectionTexture(reflectionEntry->texture)));
        flags |= kMeshReflection;
    } else {
        SetGlobal(device, kStageEnvironment, kGlobalTex1);
        SetGlobal(device, kStageReflection, kGlobalTex1);
    }
    SetSamplerClampMip(*gpu, kStageReflection);

    const imagePackage::ImageRecord* lightmap =
        tableEntry != nullptr ? ImageOf(table.LightmapTexture(tableEntry->lightmap)) : nullptr;
    // A lightmap is used only together with a second texture and with clip 0. DrawClipMask borrows
    // the same stage when clip is 1, so the two do not meet.
    if (lightmap != nullptr && tableEntry->clip == 0 && (flags & kMeshSecondTexture) != 0) {
        SetImageTexture(device, kStageLightmap, lightmap);
        SetSamplerDefaults(*gpu, kStageLightmap, device.options.filterMode);
        flags |= kMeshLightmap;
        float tw = 1.0f, th = 1.0f;
        if (first == nullptr || MaterialTextures::atlasSize == nullptr ||
            !MaterialTextures::atlasSize(*first, tw, th)) {
            // Both sizes are reset together, in case the failed call had already written one of
            // them.
            tw = th = 1.0f;
        }
        const float s = tableEntry->lightmapScale;
        // At least 1, so an image record with a size of 0 does not cause a division by zero.
        const float lw = std::max(float(lightmap->width), 1.0f);
        const float lh = std::max(float(lightmap->height), 1.0f);
        // Diffuse size times the table's scale over lightmap size. A 256 wide diffuse texture, a
        // scale of 2 and a 512 wide lightmap give 1.
        Four(lightmapScale, tw * s / lw, th * s / lh, 1.0f, 1.0f);
    }

    const AmbientVolumeTextures* volume = nullptr;
    if (const auto* reference = material->record24.Get<const Record24>()) {
        if (view != nullptr && view->scene != nullptr) {
            volume = view->scene->AmbientVolume(int32_t(reference->word));
        }
    }
    // The first texture decides for the whole set of three. The other two are bound as they are.
    if (volume != nullptr && volume->textures[0] != nullptr) {
        flags |= kMeshAmbientVolume;
        for (uint32_t k = 0; k < 3; ++k) {
            gpu->SetTexture(kStageAmbientVolume + k, volume->textures[k]);
            SetSamplerClamp(*gpu, kStageAmbientVolume + k);
        }
    } else {
        // Unbinds the three stages so a volume from an earlier subset does not stay in place.
        for (uint32_t k = 0; k < 3; ++k) gpu->SetTexture(kStageAmbientVolume + k, nullptr);
    }
    blend.Apply(*gpu);
    return 1;
}

namespace {

// The camera's eye in the object space of its current draw.
void ObjectEye(const Camera* camera, float (&out)[4]) {
    // Without a camera the eye is the origin.
    if (camera == nullptr) {
        Four(out, 0.0f, 0.0f, 0.0f, 0.0f);
        return;
    }
    // Parts without bones draw with the identity: its inverse is made once.
    static const Transform3d kIdentity = [] {
        Transform3d t;
        t.SetScaledIdentity(1.0);
        return t;
    }();
    static const Transform3d kIdentityInverse = [] {
        Transform3d t;
        t.SetInverse(kIdentity);
        return t;
    }();
    Transform3d inverse;
    // A bitwise comparison is enough: a matrix that equals the identity but holds a -0.0 merely
    // takes the general inverse.
    if (std::memcmp(&camera->world, &kIdentity, sizeof kIdentity) == 0)
        inverse = kIdentityInverse;
    else
        inverse.SetInverse(camera->world);
    // Transformed in double and rounded only at the end, so an eye and an object that are both far
    // from the origin lose little of the small distance between them.
    Vector3d eye = camera->pose.base.translation;
    inverse.TransformPointDouble(eye);
    Four(out, RoundToFloat(eye.x), RoundToFloat(eye.y), RoundToFloat(eye.z), 0.0f);
}

}  // namespace

// Binds a vertex variant and the constants that stay the same over all passes. Needs the flags and
// material from BindMaterial and the final morphWeight. DrawPass depends on it for vertexLink,
// objectEye and the fog members, so it comes first.
void MeshInstanceRenderer::BindVertexProgram(dx9::Device& device, int32_t key) {
    platform::gpu::Device* gpu = device.GetDevice();
    vertexLink = device.shaders.vs_ref.Variant(key);
    gpu->SetVertexShader(vertexLink->vertexShader);
    // The vertex program's constants only.
    const shaderPackage::ShaderConstant* vertex = vertexLink->constants;
    const auto set = [gpu, vertex](int32_t index, const float* data, uint32_t count = 1) {
        const int32_t r = vertex[index].vertexRegister;
        // A register of -1 means this variant does not use the constant. Registers belong to the
        // variant, so they are looked up again after each change of program.
        if (r != -1) gpu->SetVertexShaderConstantF(uint32_t(r), data, count);
    };
    if (camera != nullptr) set(rs::kRefViewProj, &camera->viewProjection.m[0][0], 4);
    if (view != nullptr) set(rs::kRefShadowProj, &view->shadowProjection.m[0][0], 4);
    // The eye moves into the part's space once per part, not per subset.
    if (camera == nullptr || !eyeValid || memcmp(&eyeWorld, &camera->world, sizeof eyeWorld) != 0 ||
        memcmp(&eyeBase, &camera->pose.base.translation, sizeof eyeBase) != 0) {
        ObjectEye(camera, objectEye);
        // Without a camera the stored eye is not marked valid, so the next call computes it
        // afresh.
        eyeValid = camera != nullptr;
        if (camera != nullptr) {
            eyeWorld = camera->world;
            eyeBase = camera->pose.base.translation;
        }
    }
    set(rs::kRefViewPos, objectEye);
    // A part without its own fog takes one of the view's two sets, chosen by the material. The
    // values are copied into members because DrawPass reads them later, and the choice can change
    // from subset to subset.
    if ((flags & kMeshOwnFog) == 0 && view != nullptr) {
        const int32_t set = (material->flags & kMaterialFogSet0) != 0 ? 0 : 1;
        for (int k = 0; k < 4; ++k) {
            fogRamp[k] = view->fogRamp[set][k];
            fogColour[k] = view->fogColour[set][k];
        }
    }
    set(rs::kRefFogAttn, fogRamp);
    set(rs::kRefTex0Offset, state.atlasOffsets);
    // The same values as PreparePasses puts in setup.mix for the pixel program. Both sides must
    // agree on the frame blend and the opacity.
    const float mix[4] = {state.frameBlend, 0.0f, 0.0f, MaterialFields::Opacity(*material)};
    set(rs::kRefTex0Mix, mix);
    // The first two components flip signs for mirrored parts and back faces. The third carries the
    // morph weight, so it must be 0 for draws that do not morph.
    const float normalScale[4] = {(flags & kMeshMirrored) != 0 ? -1.0f : 1.0f,
                                  (flags & kMeshBackFace) != 0 ? -1.0f : 1.0f, morphWeight, 0.0f};
    set(rs::kRefNormalScale, normalScale);
}

// Each condition is one bit of the variant number. A part skinned by the program with a second
// texture gives 2 + 4 = 6. DrawDecal builds its key by hand from the same weights, so a change
// here concerns it too.
int32_t MeshInstanceRenderer::VertexKey(bool gpuMorph, bool gpuSkin) const {
    return (gpuMorph ? 1 : 0) + (gpuSkin ? 2 : 0) + ((flags & kMeshSecondTexture) != 0 ? 4 : 0) +
           ((material->flags & kMaterialVertexKey3) != 0 ? 8 : 0) +
           ((flags & kMeshOwnFog) != 0 ? 16 : 0);
}

// The reference pixel key's fields by weight (radices 2, 2, 2, 3, 3, 2, 2, 5,
// 2, 2, 2, the first field least significant): 1 second texture or
// lightmap, 2 lightmap, 4 blended frames, 8 ambient kind of the first pass,
// 24 light kind, 72 reflection on the first pass, 144 specular reflection,
// 1440 cut-out.
int32_t MeshInstanceRenderer::PixelKey(int32_t pass) const {
    const bool cutOut = (material->flags & kMaterialAlphaTest) != 0;
    const int32_t frames = (flags & kMeshBlendFrames) != 0 ? 4 : 0;
    // Self-lit materials ignore lights, lightmap and reflection, so only two fields can be set.
    if (MaterialFields::Kind(*material) == kMaterialSelfLit) return frames + (cutOut ? 1440 : 0);
    const SceneLight* light = pass < lightCount ? lights[pass] : nullptr;
    const bool lightmap = (flags & kMeshLightmap) != 0;
    const bool reflection = (flags & kMeshReflection) != 0;
    int32_t key = frames;
    if (lightmap || (flags & kMeshSecondTexture) != 0) key += 1;
    if (lightmap) key += 2;
    // The ambient field is 1 or 2 on the first pass and 0 on later ones. A first pass with a
    // second texture, no volume and a light of the lower kind gives 1 + 8 + 24 = 33.
    if (pass == 0) key += (flags & kMeshAmbientVolume) != 0 ? 16 : 8;
    if (light != nullptr) {
        key += (light->flags & kLightInAmbientVolumes) != 0 ? 48 : 24;
        // Needs both a specular light and a reflection; either one alone leaves the field at 0.
        if ((light->flags & kLightSpecular) != 0 && reflection) key += 144;
    }
    if (pass == 0 && reflection) key += 72;
    // A lightmap takes precedence over the cut-out: with both, the cut-out field stays 0.
    if (cutOut && !lightmap) key += 1440;
    return key;
}

// Collects what the passes of one draw have in common, so DrawPass only adds the parts that depend
// on the light. Run it after BindMaterial and again whenever flags, material or frame blend
// change. It does not depend on the selected lights, so one setup serves all light groups of a
// subset.
void MeshInstanceRenderer::PreparePasses(dx9::Device& device, PassSetup& setup) const {
    setup.gpu = device.GetDevice();
    const float one[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const float* e4 = view != nullptr ? view->exposure : one;
    Four(setup.exposure, e4[0], e4[1], e4[2], e4[3]);
    Four(setup.maskOffset, 0.0f, 0.0f, 0.0f, 0.0f);
    const ResourcePair* mask = view != nullptr ? view->maskTarget : nullptr;
    // A target without a size leaves the offsets at 0 instead of dividing by zero. Otherwise the
    // first two are the size of one texel and the last two half of it: a width of 640 gives 1/640
    // and 0.5/640.
    if (mask != nullptr && mask->width != 0 && mask->height != 0) {
        const float w = float(mask->width), h = float(mask->height);
        Four(setup.maskOffset, 1.0f / w, 1.0f / h, 0.5f / w, 0.5f / h);
    }
    Four(setup.mix, state.frameBlend, 0.0f, 0.0f, MaterialFields::Opacity(*material));
    // PixelKey's fields, split into those of every pass and the first's.
    const bool cutOut = (material->flags & kMaterialAlphaTest) != 0;
    const int32_t frames = (flags & kMeshBlendFrames) != 0 ? 4 : 0;
    setup.selfLit = MaterialFields::Kind(*material) == kMaterialSelfLit;
    setup.lightmap = (flags & kMeshLightmap) != 0;
    setup.reflection = (flags & kMeshReflection) != 0;
    if (setup.selfLit) {
        setup.keyBase = frames + (cutOut ? 1440 : 0);
        setup.keyFirst = 0;
        return;
    }
    // Must give the same numbers as PixelKey. Blended frames and a second texture give a base of
    // 5; an ambient volume and a reflection add 16 + 72 = 88 on the first pass; a light of the
    // lower kind adds 24. Both ways reach 117.
    setup.keyBase = frames;
    if (setup.lightmap || (flags & kMeshSecondTexture) != 0) setup.keyBase += 1;
    if (setup.lightmap) setup.keyBase += 2;
    if (cutOut && !setup.lightmap) setup.keyBase += 1440;
    setup.keyFirst = ((flags & kMeshAmbientVolume) != 0 ? 16 : 8) + (setup.reflection ? 72 : 0);
}

// Binds a pixel variant together with the constants shared by all passes. They are sent again at
// each bind because another variant may hold them in other registers.
[[gnu::always_inline]] inline void MeshInstanceRenderer::BindPixelProgram(dx9::Device& device,
                                                                          const PassSetup& setup,
                                                                          int32_t key) {
    platform::gpu::Device* gpu = setup.gpu;
    pixelLink = device.shaders.ps_ref.Variant(key);
    gpu->SetPixelShader(pixelLink->pixelShader);
    const shaderPackage::ShaderConstant* pixel = pixelLink->constants;
    const auto set = [gpu, pixel](int32_t index, const float* data) {
        const int32_t r = pixel[index].pixelRegister;
        if (r != -1) gpu->SetPixelShaderConstantF(uint32_t(r), data, 1);
    };
    set(rs::kRefViewPos, objectEye);
    set(rs::kRefShadowMaskOffset, setup.maskOffset);
    set(rs::kRefTex0Mix, setup.mix);
    // lightmapScale is computed by BindMaterial only when the lightmap is used, so it is sent only
    // then.
    if (setup.lightmap) set(rs::kRefTex0Scale, lightmapScale);
}

// Binds the pixel program for one pass with its key taken from PixelKey instead of the split key.
// The constants of ambient, fog and light are left to DrawPass.
void MeshInstanceRenderer::BuildStateKey(dx9::Device& device, int32_t pass) {
    PassSetup setup;
    PreparePasses(device, setup);
    BindPixelProgram(device, setup, PixelKey(pass));
}

// The first light shares pass 0 with the ambient part, so three lights take three passes, not
// four. There is at least one pass, as an unlit subset still needs its ambient, glow and fog.
int32_t MeshInstanceRenderer::PassCount() const {
    if (lightCount == 0 || MaterialFields::Kind(*material) == kMaterialSelfLit) return 1;
    return lightCount;
}

// Sets the state of a single pass without a prepared setup. It issues no draw.
void MeshInstanceRenderer::DrawMaterial(dx9::Device& device, int32_t pass) {
    PassSetup setup;
    PreparePasses(device, setup);
    DrawPass(device, setup, pass);
}

// Sets the pixel program, the constants and, in part, the blend state of one pass; the caller
// draws the triangles afterwards. BindMaterial and BindVertexProgram must have run for the same
// material. The passes belong in order, since pass 0 lays down the surface that later ones add to.
void MeshInstanceRenderer::DrawPass(dx9::Device& device, const PassSetup& setup, int32_t pass) {
    // Null on pass 0 of a subset without lights.
    const LightPass* taken = pass < lightCount ? &lightPasses[pass] : nullptr;
    int32_t key = setup.keyBase;
    if (!setup.selfLit) {
        if (pass == 0) key += setup.keyFirst;
        if (taken != nullptr) {
            key += taken->key;
            if (taken->specular && setup.reflection) key += 144;
        }
    }
    BindPixelProgram(device, setup, key);

    platform::gpu::Device* gpu = setup.gpu;
    // Without a vertex program the table of unused registers stands in.
    static const shaderPackage::ShaderConstant kUnused[shaderPackage::kMaxLinkConstants];
    const shaderPackage::ShaderConstant* vertex =
        vertexLink != nullptr ? vertexLink->constants : kUnused;
    const shaderPackage::ShaderConstant* pixel = pixelLink->constants;
    const auto set = [gpu, vertex, pixel](int32_t index, const float* data) {
        // A constant may exist in both programs, in one or in neither; it is sent to whichever has
        // a register for it.
        if (const int32_t r = vertex[index].vertexRegister; r != -1) {
            gpu->SetVertexShaderConstantF(uint32_t(r), data, 1);
        }
        const int32_t r = pixel[index].pixelRegister;
        if (r != -1) gpu->SetPixelShaderConstantF(uint32_t(r), data, 1);
    };
    const float(&exposure)[4] = setup.exposure;
    const float* colour = material->colour;

    if (pass == 0) {
        const float opacity = MaterialFields::Opacity(*material);
        const DrawParams* params = part != nullptr ? part->drawParams : nullptr;
        float c0[4] = {}, c1[4] = {}, d[4] = {};
        // The decal's own probe goes before the part's sample. With neither, the three values stay
        // 0.
        if (decal != nullptr && uint8_t(decal->lit) == 1) {
            // A decal that took its own light probe.
            const Vector3f &f = decal->front, &b = decal->back, &l = decal->lightDirection;
            Four(c0, f.x, f.y, f.z, 0.0f);
            Four(c1, b.x, b.y, b.z, 0.0f);
            Four(d, l.x, l.y, l.z, 0.0f);
        } else if (params != nullptr) {
            for (int k = 0; k < 3; ++k) {
                c0[k] = params->sampleColour0[k];
                c1[k] = params->sampleColour1[k];
                d[k] = params->sampleDirection[k];
            }
        }
        const float a = reflectionAmount;
        float r[4] = {a, a, a, a};
        float t[4] = {};
        if (tableEntry != nullptr && reflectionEntry != nullptr) {
            for (int k = 0; k < 3; ++k) r[k] = a * reflectionEntry->colour[k];
            // Sharper reflections get a smaller weight. With an amount of 0.8, a colour of 0.5 and
            // a sharpness term of 1, q is 0.5, so r is 0.8 * 0.5 * 0.5 = 0.2 and its fourth
            // component 0.4.
            const float q = 1.0f / (sharpness + 1.0f);
            t[0] = q;
            for (int k = 0; k < 3; ++k) r[k] *= q;
            r[3] = q * a;
        }
        float f[4], ambient[4], glow[4];
        if (setup.selfLit) {
            // Additive blending adds the result to the picture behind, so a fog colour here would
            // brighten it. It is 0 instead.
            if (blend.blendKind == BlendState::kAdditive) {
                Four(f, 0.0f, 0.0f, 0.0f, 0.0f);
            } else {
                Four(f, fogColour[0], fogColour[1], fogColour[2], fogColour[3]);
            }
            Four(ambient, 0.0f, 0.0f, 0.0f, 0.0f);
            // Without a table entry a self-lit material glows fully, as glow is all it shows; a
            // lit one, further down, defaults to no glow.
            const float g = tableEntry != nullptr ? tableEntry->glowFactor : 1.0f;
            Four(glow, g, g, g, g);
        } else {
            Four(f, fogColour[0], fogColour[1], fogColour[2], fogColour[3]);
            const float am = tableEntry != nullptr ? tableEntry->ambientFactor : 1.0f;
            Four(ambient, am, am, am, am);
            const float g = tableEntry != nullptr ? tableEntry->glowFactor : 0.0f;
            Four(glow, g, g, g, g);
        }
        // Only the glow is multiplied by the opacity here; the ambient colour is not.
        Scale(glow, opacity);
        Scale(ambient, 2.0f);
        Scale(ambient, exposure);
        ScaleRgb(ambient, colour);
        // Parts flagged for unscaled glow keep the same glow whatever the exposure.
        if ((flags & kMeshUnscaledGlow) == 0) Scale(glow, exposure);
        Scale(r, exposure);
        Scale(f, exposure);
        // With ambient volumes switched off, the ambient light is added to the glow using the
        // first sample colour, and the ambient and reflection terms are cleared so it does not
        // count twice. This must follow the scaling above: factor 1, exposure 1 and colour 0.5
        // make ambient 1 * 2 * 0.5 = 1, and a sample of 0.25 then adds 0.25.
        if (view != nullptr && view->ambientVolumeOn == 0) {
            for (int k = 0; k < 3; ++k) glow[k] += ambient[k] * c0[k];
            Four(ambient, 0.0f, 0.0f, 0.0f, 0.0f);
            Four(r, 0.0f, 0.0f, 0.0f, 0.0f);
        }
        set(rs::kRefAmbientAttn, t);
        set(rs::kRefAmbientReflection, r);
        set(rs::kRefAmbientVolumeC0, c0);
        set(rs::kRefAmbientVolumeC1, c1);
        set(rs::kRefAmbientVolumeD, d);
        set(rs::kRefAmbientColor, ambient);
        set(rs::kRefGlowColor, glow);
        set(rs::kRefFogColor, f);
        // Applied again although BindMaterial did so already: the later passes of the previous
        // light group leave additive blending behind.
        blend.Apply(*gpu);
    } else {
        // Ambient, glow and fog colour are already in the picture after pass 0. Anything but 0
        // here would add them once more per light.
        static const float zero[4] = {};
        set(rs::kRefAmbientVolumeC0, zero);
        set(rs::kRefAmbientVolumeC1, zero);
        set(rs::kRefAmbientVolumeD, zero);
        set(rs::kRefAmbientColor, zero);
        set(rs::kRefGlowColor, zero);
        set(rs::kRefFogColor, zero);
        using platform::gpu::Blend;
        using platform::gpu::RenderState;
        // Later passes are added to what is there. An alpha-blended material weights its light by
        // its own alpha, so a half transparent surface receives half the light.
        gpu->SetRenderState(
            RenderState::SrcBlend,
            uint32_t(blend.blendKind == BlendState::kAlphaBlend ? Blend::SrcAlpha : Blend::One));
        gpu->SetRenderState(RenderState::DestBlend, uint32_t(Blend::One));
        // Set explicitly because an opaque material leaves blending off after pass 0.
        gpu->SetRenderState(RenderState::AlphaBlendEnable, 1);
    }

    // A self-lit material may still have lights taken, but none of them reaches its constants.
    const LightPass* light = !setup.selfLit ? taken : nullptr;
    float l[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (light != nullptr) {
        Four(l, light->colour[0], light->colour[1], light->colour[2], 0.0f);
        Scale(l, exposure);
        Scale(l, 2.0f);
        ScaleRgb(l, colour);
    }
    // Copied before the diffuse factor is applied, so the diffuse and reflected strengths stay
    // independent. A light of 0.5 at exposure 1 on a material colour of 0.8 gives 0.8 in both; a
    // diffuse factor of 0.5 and a reflection amount of 0.25 then make them 0.4 and 0.2, before
    // reflection colour and specular factor.
    float s[4] = {l[0], l[1], l[2], l[3]};
    if (tableEntry != nullptr) {
        Scale(l, tableEntry->diffuseFactor);
        Scale(s, reflectionAmount);
        if (reflectionEntry != nullptr) ScaleRgb(s, reflectionEntry->colour);
    }
    float fogLight[4] = {fogRamp[0], fogRamp[1], fogRamp[2], fogRamp[3]};
    if (light != nullptr) {
        if (light->specular) {
            Scale(s, light->specularFactor);
        } else {
            Four(s, 0.0f, 0.0f, 0.0f, 0.0f);
        }
        // A light marked noFog gets a ramp of zeros in place of the subset's fog ramp.
        if (light->noFog) Four(fogLight, 0.0f, 0.0f, 0.0f, 0.0f);
    }
    set(rs::kRefFogLightAttn, fogLight);
    set(rs::kRefDiffuseColor, l);
    set(rs::kRefReflectedColor, s);
    float mask[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Selects the light's channel by a 1 in that component. All zeros stand for a light without a
    // shadow channel, or a subset that skips the mask.
    if (light != nullptr && (flags & kMeshNoShadowMask) == 0 && light->shadowChannel >= 0) {
        mask[light->shadowChannel] = 1.0f;
    }
    set(rs::kRefShadowMask, mask);
    if (light != nullptr) {
        set(rs::kRefLightPos, light->position);
        set(rs::kRefLightInvScale, light->inverseRadii);
        const float attn[4] = {attenuation[pass][0], attenuation[pass][1], light->term3,
                               reflectionEntry != nullptr ? sharpness : 0.0f};
        set(rs::kRefLightAttn, attn);
    } else {
        // Neutral values for a pass without a light. The light position is not sent; the diffuse
        // and reflected colours set above are 0 in this case.
        static const float inverse[4] = {1.0f, 1.0f, 1.0f, 0.0f};
        set(rs::kRefLightInvScale, inverse);
        static const float attn[4] = {0.0f, 0.0f, 1.0f, 0.0f};
        set(rs::kRefLightAttn, attn);
    }
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

bool LightIsShadowed(const SceneLight* light) {
    return light != nullptr && light->shadowSlot != nullptr;
}

// The group's triangles lie in the subset.
bool GroupFits(const MeshLightGroup& group, const MeshSubset& subset) {
    // The sum is made in 64 bits, as two large 32-bit values could overflow. With 9 indices, first
    // triangle 1 and a count of 2 just fit (9 <= 9), while a count of 3 does not. An empty group
    // is refused too.
    return group.firstTriangle >= 0 && group.triangleCount > 0 &&
           3 * (int64_t(group.firstTriangle) + group.triangleCount) <= int64_t(subset.indexCount);
}

// The shared buffer a mesh placement names, when the subset's indices and
// the mesh's vertices lie in it.
const SharedBuffer* PlacedBuffer(dx9::Device& device, const ModelMesh& mesh,
                                 const MeshSubset& subset) {
    const MeshPlacement* placement = mesh.Placement();
    const std::vector<SharedBuffer>& buffers = device.sharedBuffers.sharedBuffers;
    if (placement == nullptr || placement->bufferIndex < 0 ||
        size_t(placement->bufferIndex) >= buffers.size())
        return nullptr;
    const SharedBuffer& entry = buffers[size_t(placement->bufferIndex)];
    // Negative values are refused before the sums, since the casts to unsigned would turn them
    // into huge numbers. The layout is bounded because DrawLightGroups indexes the layout table
    // with it.
    if (entry.vertexBuffer == nullptr || entry.indexBuffer == nullptr || entry.layout < 0 ||
        entry.layout >= kLayoutCount || placement->firstVertex < 0 || placement->firstIndex < 0 ||
        subset.firstIndex < 0 || subset.indexCount < 0 || subset.lowestVertex < 0 ||
        subset.vertexCount < 0 ||
        uint64_t(placement->firstVertex) + mesh.VertexCount() > entry.vertexCount ||
        uint64_t(placement->firstIndex) + uint64_t(subset.firstIndex) +
                uint64_t(subset.indexCount) >
            entry.indexCount)
        return nullptr;
    return &entry;
}

}  // namespace

// Looks at the static lights named by all groups of the subset. It does not ask whether a light is
// enabled or passes the ambient rule, so a light that will not be drawn can still keep the shadow
// mask in use. Needs subset to be set.
bool MeshInstanceRenderer::GroupsShadowed() const {
    int32_t staticCount = 0;
    const SceneLight* statics = view != nullptr && view->scene != nullptr
                                    ? view->scene->StaticLights(staticCount)
                                    : nullptr;
    for (const MeshLightGroup& group : subset->groups) {
        const int32_t* indices = group.lights.Get<const int32_t>();
        for (int32_t i = 0; indices != nullptr && i < group.lightCount; ++i) {
            const int32_t index = indices[i];
            if (statics != nullptr && index >= 0 && index < staticCount &&
                LightIsShadowed(&statics[index]))
                return true;
        }
    }
    return false;
}

// Draws the current subset completely, after Init and a successful SetSubset. The order matters:
// BindMaterial settles the flags, these decide where morphing and skinning happen, that decides
// the vertex program, and the matrices go to that program's registers.
void MeshInstanceRenderer::DrawSubsets(dx9::Device& device) {
    if (material == nullptr || subset == nullptr || mesh == nullptr) return;
    const bool grouped = subset->groups.count != 0;
    // A shadow-mask part whose light groups cast no shadow skips the mask.
    if (part != nullptr && (part->flags & kPartLit) != 0 && (baseFlags & kMeshNoShadowMask) == 0 &&
        grouped && !GroupsShadowed()) {
        baseFlags |= kMeshNoShadowMask;
        flags |= kMeshNoShadowMask;
    }
    BindMaterial(device);

    bool gpuMorph = false;
    bool gpuSkin = false;
    vertexKind = 0;
    morphTarget = nullptr;
    morphWeight = 0.0f;
    // Both sides must agree: the material has to ask for morphing and the part has to have a morph
    // list.
    if ((material->flags & kMaterialMorphed) != 0 && (flags & kMeshMorphed) != 0) {
        const MorphList* list = part != nullptr ? part->morphList : nullptr;
        // The vertex program gets a single weight, so it can morph only when the list holds
        // exactly one entry and that morph has its own place in the shared buffers. Other cases
        // are worked out on the processor.
        const MorphEntry* entry = list != nullptr && list->count == 1 ? list->Entries() : nullptr;
        const MeshPlacement* own =
            entry != nullptr && entry->morph != nullptr ? entry->morph->Placement() : nullptr;
        if (own != nullptr && own->bufferIndex != -1) {
            gpuMorph = true;
            morphTarget = entry->morph;
            morphWeight = entry->weight;
        } else {
            // Set before the skinning test below, so a subset morphed on the processor is skinned
            // there as well. Two morphs on a skinned material give kind 4 + 2 + 1 = 7, and neither
            // program bit is set.
            flags |= kMeshProcessorVertices;
            vertexKind |= kVertexMorphed;
        }
    }
    if ((material->flags & kMaterialSkinned) != 0) {
        if ((flags & kMeshProcessorVertices) != 0) {
            vertexKind |= kVertexSkinned;
        } else {
            gpuSkin = true;
        }
    }
    if ((flags & kMeshProcessorVertices) != 0) vertexKind |= kVertexProcessor;
    // Comes after morphWeight is known, because the weight is sent along with the program's
    // constants.
    BindVertexProgram(device, VertexKey(gpuMorph, gpuSkin));
    if (camera != nullptr) {
        UploadWorldMatrices(*camera, device, gpuSkin, vertexKind,
                            WorldConstant(*vertexLink, WorldCaller::MeshInstance), *subset, part);
    }
    // Runs after the vertex program and matrices are in place, since it replaces only the pixel
    // program. DrawPass then binds its own.
    if (tableEntry != nullptr && tableEntry->clip == 1) DrawClipMask(device);

    const DrawParams* params = part != nullptr ? part->drawParams : nullptr;
    // A part that draws itself is handed the whole subset, so its light groups are not drawn one
    // by one.
    if (grouped && (params == nullptr || params->customDrawer == nullptr)) {
        DrawLightGroups(device);
    } else {
        if (part != nullptr && part->resource != nullptr && part->resource->records24.count != 0)
            CollectLights();
        // The drawer is kept without its type; whatever is stored there must have the signature of
        // CustomSubsetDrawer.
        const auto drawer = params != nullptr
                                ? reinterpret_cast<CustomSubsetDrawer>(params->customDrawer)
                                : nullptr;
        const int32_t passes = PassCount();
        // A subset drawn from the shared buffers is checked and bound on the
        // first pass; the later ones only draw again.
        bool bound = false;
        PassSetup setup;
        if (drawer == nullptr) PreparePasses(device, setup);
        for (int32_t pass = 0; pass < passes; ++pass) {
            // A part that draws itself may change what the passes read.
            if (drawer != nullptr) PreparePasses(device, setup);
            DrawPass(device, setup, pass);
            if (drawer != nullptr) {
                drawer(device, *part, *subset);
            } else if (morphTarget != nullptr) {
                DrawSubsetWithFlag(device, *morphTarget, *subset, vertexKind, part);
            } else if (bound) {
                // bound is only true after a successful draw of kind 0 from the shared buffers, so
                // the placement exists. The indices, layout and stream from that first draw are
                // still bound, as DrawPass changes only shaders, constants and blend state.
                const MeshPlacement& placement = *mesh->Placement();
                device.GetDevice()->DrawIndexedPrimitive(
                    platform::gpu::PrimitiveType::TriangleList, 0, uint32_t(subset->lowestVertex),
                    uint32_t(subset->vertexCount),
                    uint32_t(placement.firstIndex + subset->firstIndex),
                    uint32_t(subset->indexCount) / 3);
            } else {
                // Stays false when nothing was drawn or the vertices came from processor memory,
                // so the next pass goes through the full path again.
                bound =
                    vertexKind == 0 && meshArraysFit
                        ? DrawPlacedSubset(device, *mesh, *subset)
                        : DrawSubset(device, *mesh, *subset, vertexKind, part) && vertexKind == 0;
            }
        }
    }
    CountStatistics(device);
}

// Draws a subset group by group, each group with its own lights, from the shared buffers. Buffers
// and layout are bound once, and the groups differ only in lights and triangle range. When the
// mesh has no valid place in the shared buffers, nothing is drawn.
void MeshInstanceRenderer::DrawLightGroups(dx9::Device& device) {
    platform::gpu::Device* gpu = device.GetDevice();
    const SharedBuffer* buffer = PlacedBuffer(device, *mesh, *subset);
    if (gpu == nullptr || buffer == nullptr) return;
    const MeshPlacement& placement = *mesh->Placement();
    const BufferType& layout = *VertexLayouts()[buffer->layout];
    gpu->SetIndices(buffer->indexBuffer);
    gpu->SetVertexDeclaration(layout.declaration);
    // The mesh's first vertex goes into the stream offset, so indices count from the mesh's own
    // start and the draws use base vertex 0. With a stride of 32 and first vertex 100 the offset
    // is 3200 bytes.
    gpu->SetStreamSource(0, buffer->vertexBuffer, layout.stride * uint32_t(placement.firstVertex),
                         layout.stride);
    PassSetup setup;
    PreparePasses(device, setup);
    for (const MeshLightGroup& group : subset->groups) {
        SelectGroupLights(group.lights.Get<const int32_t>(), group.lightCount);
        if (!GroupFits(group, *subset)) continue;
        // An index position, not a triangle number: with the mesh's indices at 600, the subset's
        // at 30 and first triangle 4, the draw starts at 600 + 30 + 12 = 642.
        const uint32_t start =
            uint32_t(placement.firstIndex + subset->firstIndex) + 3 * uint32_t(group.firstTriangle);
        const int32_t passes = PassCount();
        for (int32_t pass = 0; pass < passes; ++pass) {
            DrawPass(device, setup, pass);
            // The flag leaves out only the draws; the shaders and constants of each pass are still
            // set.
            if ((RenderFlags & kRenderSkipGroupDraws) != 0) continue;
            gpu->DrawIndexedPrimitive(platform::gpu::PrimitiveType::TriangleList, 0,
                                      uint32_t(subset->lowestVertex), uint32_t(subset->vertexCount),
                                      start, uint32_t(group.triangleCount));
        }
    }
}

// Draws one decal through the mesh batch, with the same material and light passes as a subset. The
// vertices are copied again for each pass. A decal whose run does not lie in its set is not drawn.
void MeshInstanceRenderer::DrawDecal(dx9::Device& device) {
    const DecalSet* set = part != nullptr ? part->decals : nullptr;
    if (decal == nullptr || set == nullptr || decal->material == nullptr) return;
    // The record is model data of the set: its run must lie in the set.
    const int32_t first = decal->firstVertex;
    const int32_t count = decal->runVertexCount;
    if (first < 0 || count <= 0 || int64_t(first) + count > int64_t(set->vertexCount) ||
        set->vertices == nullptr)
        return;
    // The const is cast away because preparing a material writes the opacity into its record. The
    // null instance means a decal's material is not animated.
    TakeMaterial(*const_cast<MaterialRecord*>(static_cast<const MaterialRecord*>(decal->material)),
                 nullptr);
    // A subset drawn earlier may have left a weight, and BindVertexProgram sends it in every case.
    morphWeight = 0.0f;
    BindMaterial(device);
    // The fixed 4 is the second-texture bit of VertexKey, set here whether or not the material has
    // one. The morph and skin bits are never set for decals.
    BindVertexProgram(device, 4 + ((flags & kMeshOwnFog) != 0 ? 16 : 0));
    if (camera != nullptr) {
        VertexConstant::Set(WorldConstant(*vertexLink, WorldCaller::MeshInstance),
                            device.GetDevice(), &camera->worldMatrix.m[0][0], 3);
    }
    // A decal tied to a light group uses the lights of that group in the subset it lies on. Both
    // numbers are checked against the mesh; if either does not fit, the lights selected before
    // this call stay in use.
    if (decal->lightGroup != -1 && mesh != nullptr && decal->subset >= 0 &&
        uint32_t(decal->subset) < mesh->subsets.count) {
        const MeshSubset& owner = mesh->subsets[uint32_t(decal->subset)];
        if (decal->lightGroup >= 0 && uint32_t(decal->lightGroup) < owner.groups.count) {
            const MeshLightGroup& group = owner.groups[uint32_t(decal->lightGroup)];
            SelectGroupLights(group.lights.Get<const int32_t>(), group.lightCount);
        }
    }
    MeshBatch& batch = MeshBatchOf(device);
    const uint8_t* source = reinterpret_cast<const uint8_t*>(set->vertices + first);
    constexpr uint32_t kVertexSize = sizeof(MeshBatchVertex);
    // The vertices are copied byte for byte, so both types must keep the same size and field
    // order. This line checks only the size.
    static_assert(sizeof(DecalVertex) == sizeof(MeshBatchVertex));
    const int32_t passes = PassCount();
    PassSetup setup;
    PreparePasses(device, setup);
    for (int32_t pass = 0; pass < passes; ++pass) {
        DrawPass(device, setup, pass);
        uint32_t done = 0;
        while (done < uint32_t(count)) {
            const uint32_t used = batch.first + batch.pending;
            // Reserve starts over once a request reaches the end: stay short of it.
            uint32_t room = batch.capacity > used + 1 ? batch.capacity - used - 1 : 0;
            // Whole triangles only, so none is split between two parts of the buffer. With a
            // capacity of 1000 and 500 used, 499 are free to take and 498 are reserved.
            room -= room % 3;
            // No triangle fits in the rest, so ask for as many as the whole buffer holds in full
            // triangles, 999 of 1000. A request of that size makes Reserve start over.
            if (room == 0) room = batch.capacity - batch.capacity % 3;
            const uint32_t n = std::min(room, uint32_t(count) - done);
            void* out = n != 0 ? batch.Reserve(n) : nullptr;
            if (out == nullptr) break;  // no room to be had: this pass ends here
            memcpy(out, source + size_t(done) * kVertexSize, size_t(n) * kVertexSize);
            done += n;
        }
        // The vertices must be drawn before the next DrawPass changes the constants, or they would
        // appear with the next light's state.
        batch.Flush();
    }
    // Counted once per decal, not once per pass.
    RenderStats.triangles += uint64_t(count / 3);
    RenderStats.vertices += uint64_t(count);
}

// Draws the subset into the scene targets' alpha before its colour passes, for materials with clip
// 1. It relies on the vertex program already bound and puts back the write mask, the borrowed
// stage and the view's targets before returning.
void MeshInstanceRenderer::DrawClipMask(dx9::Device& device) {
    platform::gpu::Device* gpu = device.GetDevice();
    if (gpu == nullptr || view == nullptr || mesh == nullptr || subset == nullptr) return;
    using platform::gpu::RenderState;
    using platform::gpu::SamplerState;
    using platform::gpu::TextureAddress;
    using platform::gpu::TextureFilter;
    view->BindSceneTargets(*gpu, true);
    // In Direct3D 9 the value 8 lets only alpha be written, so the colours already in the target
    // stay as they are. 15 below allows all four channels again.
    gpu->SetRenderState(RenderState::ColorWriteEnable, 8);
    ShaderLink& clip = device.shaders.ps_clip_fragment;
    gpu->SetPixelShader(clip.pixelShader);
    PixelConstant::Set(clip.constants[rs::kRefTex0Scale], gpu, lightmapScale, 1);
    const auto sampler = [gpu](uint32_t stage, TextureFilter filter, TextureAddress address) {
        gpu->SetSamplerState(stage, SamplerState::MinFilter, uint32_t(filter));
        gpu->SetSamplerState(stage, SamplerState::MagFilter, uint32_t(filter));
        gpu->SetSamplerState(stage, SamplerState::MipFilter, uint32_t(TextureFilter::None));
        gpu->SetSamplerState(stage, SamplerState::AddressU, uint32_t(address));
        gpu->SetSamplerState(stage, SamplerState::AddressV, uint32_t(address));
    };
    gpu->SetTexture(kStageSmall, device.targets.small256.texture);
    sampler(kStageSmall, TextureFilter::Linear, TextureAddress::Wrap);
    const auto* clipSlot = material->slots[1].Get<const runtime::TextureSlot>();
    if (TextureHandle* handle = HandleOf(clipSlot)) {
        // The lightmap stage is free here, as BindMaterial uses it only when clip is 0.
        SetTexture(device, kStageLightmap, handle);
    } else {
        SetGlobal(device, kStageLightmap, kGlobalTex0);
    }
    sampler(kStageLightmap, TextureFilter::Point, TextureAddress::Clamp);
    // The mask value must replace what is in the target, not be blended with it.
    gpu->SetRenderState(RenderState::AlphaBlendEnable, 0);
    DrawMeshSubset(device, *mesh, *subset, part);
    SetGlobal(device, kStageLightmap, kGlobalTex0);
    SetSamplerDefaults(*gpu, kStageLightmap, device.options.filterMode);
    // Turned on again only for materials that blend; an opaque one had it off before.
    if (blend.blendKind != BlendState::kNoBlend)
        gpu->SetRenderState(RenderState::AlphaBlendEnable, 1);
    gpu->SetRenderState(RenderState::ColorWriteEnable, 15);
    view->BindTargets(*gpu, true);
}

// Called once per subset after all its passes, so the numbers do not grow with the lights.
void MeshInstanceRenderer::CountStatistics(dx9::Device& device) {
    (void)device;
    if (subset == nullptr || material == nullptr) return;
    DrawCount count;
    // A negative count in the model data would become a huge unsigned number, so it counts as 0.
    count.indexCount = subset->indexCount > 0 ? uint32_t(subset->indexCount) : 0;
    count.vertexCount = subset->vertexCount > 0 ? uint32_t(subset->vertexCount) : 0;
    count.materialFlags = material->flags;
    count.hasSecondTexture = material->slots[2].Get<const runtime::TextureSlot>() != nullptr;
    count.packages = MaterialTextures::packages;
    // The slots only stamp package textures.
    for (uint32_t k = 0; count.packages != nullptr && k < kMaterialTextureSlots; ++k) {
        if (const auto* slot = material->slots[k].Get<const runtime::TextureSlot>())
            count.slots[k] = {slot->textureRef, slot->textureEntry};
    }
    count.packageCount = MaterialTextures::packageCount;
    // The second argument is 1 in pass mode 3 and -1 in the others, and also when there is no
    // view.
    CountDraw(count, view != nullptr && view->passMode == 3 ? 1 : -1);
    // Subsets drawn from processor memory are also counted separately, including those sent there
    // only by their morphs.
    if ((flags & kMeshProcessorVertices) != 0) ProcessorVertexIndices.Add(count.indexCount, 1);
}

}  // namespace render
