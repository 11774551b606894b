/*
 * Draws lens flares for scene lights and for model effects, each sized by how much of its source
 * is visible. Both paths project the source to the screen, draw an invisible disc there inside an
 * occlusion query, and turn the pixel count into a visible fraction that shapes a two-image quad.
 * DrawLightFlares uses a query per light and keeps the last visibility in the flare; DrawFlares
 * uses the device's single query and keeps one last fraction for all model flares. Both switch
 * depth writes off first and end in EndFlarePass, which switches them on again.
 */
#include "effects/flare_pass.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "effects/editors/effect_editors.h"
#include "effects/lights/light_flare.h"
#include "effects/lights/scene_light_state.h"
#include "effects/model_effect.h"
#include "effects/passes/effect_pass_states.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/model_scene.h"
#include "platform/gpu/gpu.h"
#include "platform/kernel/counter_deadline.h"
#include "render/camera.h"
#include "render/draw_batch.h"
#include "render/global_textures.h"
#include "render/image_package.h"
#include "render/render_device.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "runtime/base/log_hook.h"

namespace effects {

namespace gpu = platform::gpu;
using gpu::RenderState;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kFlareStages = 2;
constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kAllColourWrites = 15;

const imagePackage::ImageRecord* ImageOf(void* image) {
    return static_cast<const imagePackage::ImageRecord*>(image);
}

float ViewWidth(const View& view) {
    return view.rect[2] - view.rect[0];
}

float ViewHeight(const View& view) {
    return view.rect[3] - view.rect[1];
}

double Dot(const Vector3d& a, const Vector3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// The basic program draws its vertices through one matrix: its world
// matrix stays the identity.
void SetBasicProgram(dx9::Device& device, const Matrix4f& matrix,
                     const shaderPackage::ShaderLink& pixelProgram) {
    gpu::Device& d = *device.GetDevice();
    const render_shaders::FN0& basic = device.shaders.fx0;
    d.SetVertexShader(basic.vertexShader);
    d.SetPixelShader(pixelProgram.pixelShader);
    Matrix4f identity;
    identity.SetIdentity();
    SetEffectConstant(d, ConstantStage::Vertex,
                      basic.constants[render_shaders::kFnWorld].vertexRegister, &identity.m[0][0],
                      4);
    SetEffectConstant(d, ConstantStage::Vertex,
                      basic.constants[render_shaders::kFnViewProj].vertexRegister, &matrix.m[0][0],
                      4);
}

void SetBlendStates(gpu::Device& d) {
    d.SetRenderState(RenderState::CullMode, uint32_t(gpu::Cull::None));
    // The source colour is added as it stands and the target is dimmed by the source's alpha, so
    // colours must arrive already multiplied by their strength. An alpha of 0 gives pure addition.
    d.SetRenderState(RenderState::SrcBlend, uint32_t(gpu::Blend::One));
    d.SetRenderState(RenderState::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha));
    d.SetRenderState(RenderState::AlphaBlendEnable, 1);
}

// x and y are the centre in view pixels and h is half the side of the quad; t insets the first
// image's texture coordinates, as EmitFlareQuad shows. The colours and images are borrowed for the
// length of the draw.
struct FlareDraw {
    float x, y, h, t;
    const float* colour0;
    const float* colour1;
    const imagePackage::ImageRecord* image0;
    const imagePackage::ImageRecord* image1;
};

void DrawFlareQuad(dx9::Device& device, const Camera& camera, const FlareDraw& f, bool lightPass) {
    gpu::Device& d = *device.GetDevice();
    SetBlendStates(d);
    // Only the light pass sets the alpha test and depth comparison itself; the model pass draws
    // with what the device has at that point.
    if (lightPass) {
        d.SetRenderState(RenderState::AlphaTestEnable, 0);
        d.SetRenderState(RenderState::ZFunc, uint32_t(gpu::Cmp::LessEqual));
    }
    const render_shaders::FN_SKY& flare = device.shaders.ps_flare;
    SetBasicProgram(device, camera.screenProjection, flare);
    SetEffectConstant(d, ConstantStage::Pixel,
                      flare.constants[render_shaders::kFlareColour0].pixelRegister, f.colour0, 1);
    SetEffectConstant(d, ConstantStage::Pixel,
                      flare.constants[render_shaders::kFlareColour1].pixelRegister, f.colour1, 1);
    BindClampedTexture(device, 0, f.image0);
    BindClampedTexture(device, 1, f.image1);
    DrawBatch& batch = device.batches[0];
    if (BatchVertex* v = batch.ReserveVertices(kQuadVertices)) EmitFlareQuad(v, f.x, f.y, f.h, f.t);
    // Flushed at once, because the next flare changes the constants and textures this quad depends
    // on.
    batch.Flush();
}

void EndFlarePass(gpu::Device& d) {
    ResetEffectPass(d, kFlareStages);
    d.SetRenderState(RenderState::ZWriteEnable, 1);
}

// A light's own query: made on first use (and again after the device let
// its queries go), listed with the device's queries. Null when it cannot be
// made.
gpu::Query* LightQuery(dx9::Device& device, SceneLight& light) {
    // The generation tells a live query from one made before the device dropped its queries; the
    // pointer alone cannot show that.
    if (light.occlusionQuery != nullptr && light.occlusionQueryGeneration == device.queryGeneration)
        return static_cast<gpu::Query*>(light.occlusionQuery);
    // The old pointer is forgotten, not released, since it no longer belongs to the light. The
    // field stays null if a step below fails, so the next draw tries again.
    light.occlusionQuery = nullptr;
    gpu::Query* query = nullptr;
    if (gpu::Failed(device.GetDevice()->CreateQuery(gpu::QueryType::Occlusion, &query)) ||
        query == nullptr)
        return nullptr;
    // The device's list takes charge of the query. If it cannot be listed, it is released here, as
    // nothing else would do it.
    if (device.queries.Add(query) < 0) {
        query->Release();
        return nullptr;
    }
    light.occlusionQuery = query;
    light.occlusionQueryGeneration = device.queryGeneration;
    return query;
}

float NumberOf(const EffectParam& p) {
    // An unset blend counts as 0, which makes its layer of the flare vanish.
    return p.IsNumber() ? p.Number() : 0.0f;
}

Vector3f ColourOf(const EffectParam& p) {
    // An unset colour is white, so it leaves the image's own colours unchanged.
    return p.IsColour() ? p.Colour() : Vector3f{1.0f, 1.0f, 1.0f};
}

Vector3d Along(const Vector3d& at, const Vector3d& d, double t) {
    return {at.x + d.x * t, at.y + d.y * t, at.z + d.z * t};
}

}  // namespace

void EmitDiscQuad(BatchVertex* v, float x, float y, float z, float h) {
    // Texture coordinates run from -1 to 1 with 0 at the centre. With the mirrored addressing set
    // in OcclusionTest, each quarter of the quad shows the whole image reflected about the centre,
    // so one image of a quarter makes the full disc.
    const float corners[kQuadVertices][4] = {
        {x - h, y - h, -1.0f, -1.0f}, {x - h, y + h, 1.0f, -1.0f}, {x + h, y + h, 1.0f, 1.0f},
        {x + h, y + h, 1.0f, 1.0f},   {x + h, y - h, -1.0f, 1.0f}, {x - h, y - h, -1.0f, -1.0f}};
    for (uint32_t i = 0; i < kQuadVertices; ++i)
        v[i] = {corners[i][0], corners[i][1], z, kWhite, corners[i][2], corners[i][3], 0.0f, 0.0f};
}

void EmitFlareQuad(BatchVertex* v, float x, float y, float h, float t) {
    // The first image is read from t to 1 - t, the second always from 0 to 1. With t 0 both fill
    // the quad. With t -0.5 the first runs from -0.5 to 1.5, two image widths, so the image takes
    // up the middle half of the quad and clamping fills the rest with its border.
    const float s = 1.0f - t;
    const float corners[kQuadVertices][6] = {
        {x - h, y - h, t, t, 0.0f, 0.0f}, {x - h, y + h, s, t, 1.0f, 0.0f},
        {x + h, y + h, s, s, 1.0f, 1.0f}, {x + h, y + h, s, s, 1.0f, 1.0f},
        {x + h, y - h, t, s, 0.0f, 1.0f}, {x - h, y - h, t, t, 0.0f, 0.0f}};
    for (uint32_t i = 0; i < kQuadVertices; ++i) {
        const float* c = corners[i];
        v[i] = {c[0], c[1], 0.0f, kWhite, c[2], c[3], c[4], c[5]};
    }
}

float FlarePass::OcclusionTest(dx9::Device& device, const Camera& camera, gpu::Query* query,
                               float x, float y, float z, float h, float last, bool lightPass) {
    // A disc of no size has no area to divide by; the negated test also catches a NaN size.
    if (query == nullptr || !(h > 0.0f)) return 0.0f;
    gpu::Device& d = *device.GetDevice();
    SetBlendStates(d);
    // Pixels of the quad that fail the alpha test are not counted, which cuts the square down to
    // the disc whose area the result is divided by.
    d.SetRenderState(RenderState::AlphaTestEnable, 1);
    d.SetRenderState(RenderState::AlphaRef, kOcclusionAlphaReference);
    d.SetRenderState(RenderState::AlphaFunc, uint32_t(gpu::Cmp::Greater));
    // Neither depth nor colour is written, so the disc leaves no trace in the picture and cannot
    // hide a later one.
    d.SetRenderState(RenderState::ZWriteEnable, 0);
    d.SetRenderState(RenderState::ColorWriteEnable, 0);
    if (lightPass) d.SetRenderState(RenderState::ZFunc, uint32_t(gpu::Cmp::LessEqual));
    SetBasicProgram(device, camera.screenProjection, device.shaders.fx0);
    const imagePackage::ImageRecord* shadow = device.globalImages[kGlobalImageShadow];
    SetTexture(device, 0, shadow != nullptr ? shadow->handle : nullptr);
    d.SetSamplerState(0, gpu::SamplerState::AddressU, uint32_t(gpu::TextureAddress::Mirror));
    d.SetSamplerState(0, gpu::SamplerState::AddressV, uint32_t(gpu::TextureAddress::Mirror));
    d.SetSamplerState(0, gpu::SamplerState::MinFilter, uint32_t(gpu::TextureFilter::Linear));
    d.SetSamplerState(0, gpu::SamplerState::MagFilter, uint32_t(gpu::TextureFilter::Linear));
    d.SetSamplerState(0, gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::Linear));

    query->Issue(gpu::kIssueBegin);
    DrawBatch& batch = device.batches[0];
    if (BatchVertex* v = batch.ReserveVertices(kQuadVertices)) EmitDiscQuad(v, x, y, z, h);
    // The batch holds vertices back until it is flushed. The flush has to fall between the begin
    // and the end, or the query would count nothing of this disc.
    batch.Flush();
    query->Issue(gpu::kIssueEnd);
    uint32_t count = 0;
    gpu::Result result = gpu::kFalse;
    platform::CounterDeadline deadline;
    // Milliseconds become counter ticks: 5 ms at 10,000,000 ticks a second is 50,000. Widening to
    // 64 bits before the product keeps it from overflowing.
    deadline.Start(int64_t(waitMilliseconds) * platform::QueryPerformanceFrequency() / 1000);
    for (;;) {
        // The flush flag sends waiting commands to the GPU; without it the answer might never come
        // while this loop spins. The query is asked before the clock, so even a wait of zero gets
        // one try.
        result = query->GetData(&count, sizeof(count), gpu::kGetDataFlush);
        if (result != gpu::kFalse || deadline.Passed()) break;
    }
    // Put back before either return below, since the flare quad drawn next needs its colour
    // writes.
    d.SetRenderState(RenderState::AlphaTestEnable, 0);
    d.SetRenderState(RenderState::ColorWriteEnable, kAllColourWrites);
    if (result == gpu::kFalse) {
        char line[96];
        snprintf(line, sizeof(line), "render: an occlusion query gave no answer within %u ms",
                 waitMilliseconds);
        LogLine(kLogError, line);
    }
    // A late or failed query repeats the caller's last value, so the flare holds steady instead of
    // blinking out.
    if (result != gpu::kOk) return last;
    // The count is divided by the area of a disc of radius h. With h 20 the area is about 1257
    // pixels, so 628 counted pixels give about 0.5.
    return float(double(count) / (kPi * double(h) * double(h)));
}

void FlarePass::DrawLightFlares(dx9::Device& device, View& view, SceneLightState& scene,
                                float brightness) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.camera == nullptr) return;
    // Built once for all lights of the view: the disc and the flare quad are both placed in pixels
    // through this matrix.
    view.camera->BuildScreenProjection();
    d->SetRenderState(RenderState::ZWriteEnable, 0);
    for (SceneLight& light : scene.lights)
        if (FlareOf(light) != nullptr) DrawLightFlare(device, view, light, brightness);
    EndFlarePass(*d);
}

void FlarePass::DrawLightFlare(dx9::Device& device, View& view, SceneLight& light,
                               float brightness) {
    LightFlare* flare = FlareOf(light);
    Camera* camera = view.camera;
    if (flare == nullptr || camera == nullptr || device.GetDevice() == nullptr) return;
    const bool tested = (light.flags & kLightOcclusionFlare) != 0;
    // A view without width has no disc to measure and no flare to show.
    const float h = kLightFlareDiscSize * ViewWidth(view);
    if (!(h > 0.0f)) return;
    // A tested light goes on even while its flare is inactive, because the test itself may find it
    // visible again.
    if (!tested && flare->active == 0) return;
    // Projection comes before the test, which reads the flare's screen position and depth.
    if (!flare->Project(*camera)) return;
    float visible = 0.0f;
    if (tested) {
        // Without a query the light counts as not occlusion-tested.
        if (gpu::Query* query = LightQuery(device, light))
            visible = OcclusionTest(device, *camera, query, flare->screenX, flare->screenY,
                                    flare->depth, h, flare->visibility, true);
    }
    // The new fraction goes to the flare first; the size, offset and colours read below belong to
    // its state after this call.
    if (!flare->SetVisibility(visible)) return;
    float colour0[4], colour1[4];
    for (int k = 0; k < 4; ++k) {
        // Brightness scales the colour but not the alpha, so the dimming of the background stays
        // the same. At 0.5, (0.8, 0.6, 0.4, 0.2) becomes (0.4, 0.3, 0.2, 0.2).
        const float scale = k < 3 ? brightness : 1.0f;
        colour0[k] = flare->colour0[k] * scale;
        colour1[k] = flare->colour1[k] * scale;
    }
    DrawFlareQuad(device, *camera,
                  {flare->screenX, flare->screenY, flare->halfSize, flare->textureOffset, colour0,
                   colour1, ImageOf(flare->image0), ImageOf(flare->image1)},
                  true);
}

void FlarePass::DrawFlares(dx9::Device& device, View& view, SceneLightState& scene) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.camera == nullptr || scene.scene == nullptr) return;
    d->SetRenderState(RenderState::ZWriteEnable, 0);
    model::ModelScene& models = *scene.scene;
    const double now = models.SceneTime();
    for (int32_t m = 0; m < models.models.count; ++m) {
        ModelInstance* instance = models.models.items[m];
        if (instance == nullptr) continue;
        for (model::ModelEffectEntry* entry : instance->effects) {
            auto* effect = entry != nullptr ? dynamic_cast<ModelEffect*>(entry->effect) : nullptr;
            if (effect == nullptr || effect->data == nullptr) continue;
            const Transform3d* joint = EntryJoint(*entry);
            // A linked effect outside the world list has one flare that follows its joint. The
            // others draw one flare per stored world item, which stays where it was spawned.
            if (entry->link != nullptr && (effect->flags & kEffectWorldList) == 0) {
                // A delay of 0 means no time limit. Here a flare past its limit is skipped, not
                // removed.
                if (effect->delay != 0.0f && effect->time > double(effect->delay)) continue;
                if (entry->link->active == 0) continue;
                Vector3d at = entry->frame.translation;
                Vector3d direction = entry->frame.axes.axisZ;
                if (joint != nullptr) {
                    // The point takes the joint's whole transform, the direction only its
                    // rotation.
                    joint->TransformPointDouble(at);
                    joint->axes.RotateVector(direction);
                }
                DrawOccludedFlare(device, view, *effect, at, direction);
                continue;
            }
            baseArray<model::EffectWorldItem>& items = entry->world;
            for (int32_t i = 0; i < items.count;) {
                const model::EffectWorldItem& item = items[i];
                if (effect->delay != 0.0f && now - item.spawnTime > double(effect->delay)) {
                    // The items behind close the gap and keep their order; the ranges overlap,
                    // hence memmove. With 4 items and i 1, two move down and the count becomes 3.
                    // The index stays put, because the next item now sits at i.
                    std::memmove(&items[i], &items[i + 1],
                                 size_t(items.count - i - 1) * sizeof(model::EffectWorldItem));
                    --items.count;
                    continue;
                }
                DrawOccludedFlare(device, view, *effect,
                                  {item.point[0], item.point[1], item.point[2]},
                                  {item.vector[0], item.vector[1], item.vector[2]});
                ++i;
            }
        }
    }
    EndFlarePass(*d);
}

void FlarePass::DrawOccludedFlare(dx9::Device& device, View& view, ModelEffect& effect,
                                  const Vector3d& position, const Vector3d& direction) {
    Camera* camera = view.camera;
    LightFlare* flare = effect.data;
    if (camera == nullptr || flare == nullptr || device.GetDevice() == nullptr) return;
    const Transform3d& pose = camera->pose.base;
    const Vector3d& X = pose.axes.axisX;
    const Vector3d& Y = pose.axes.axisY;
    const Vector3d& Z = pose.axes.axisZ;
    // The camera looks along its negative Z axis, so a flare shining towards it has a direction
    // with a positive Z part. Flares turned too far away are dropped.
    if (Dot(direction, Z) < kFlareFacingMinimum) return;
    const Vector3d q = {position.x - pose.translation.x, position.y - pose.translation.y,
                        position.z - pose.translation.z};
    // Depth is negative in front of the camera. Points too near or behind stop here, before the
    // divisions by v.z below.
    if (!(Dot(q, Z) < kFlareNearestDepth)) return;
    // For a direction of length 1 this is the shortest offset from the camera to the flare's axis.
    // With q (0.3, 0, -5) and direction (0, 0, 1), the product is -5 and p is (0.3, 0, 0).
    const Vector3d p = Along(q, direction, -Dot(q, direction));
    // e is a squared ratio: 0 on the axis, 0.25 at half the radius and 1 at its edge, beyond which
    // no flare shows.
    const double e = Dot(p, p) / kFlareAxisRadiusSquared;
    if (e > 1.0) return;
    const double W = ViewWidth(view);
    const double H = ViewHeight(view);
    const float h = float(kModelFlareDiscSize * W);
    if (!(h > 0.0f)) return;
    const Vector3d v = {Dot(q, X), Dot(q, Y), Dot(q, Z)};
    // Perspective division, then a shift from centred to pixel coordinates. With v (1, 0.5, -10),
    // unit sizes 1 and 0.5 and a view of 1000 by 500, x is (0.1 + 0.5) * 1000 = 600 and y is (-0.1
    // + 0.5) * 500 = 200. The signs differ because pixel rows count downwards.
    const float x = float((-v.x / v.z / camera->unitWidth + 0.5) * W);
    const float y = float((v.y / v.z / camera->unitHeight + 0.5) * H);
    camera->BuildScreenProjection();
    const float visible =
        OcclusionTest(device, *camera, device.occlusionQuery, x, y,
                      camera->ViewZToDepth(float(v.z)), h, lastModelFraction, false);
    // Without a query the test returns 0, which must not replace the last measured fraction. That
    // value is shared, so an unanswered test takes over the result of whichever model flare was
    // measured before it.
    if (device.occlusionQuery != nullptr) lastModelFraction = visible;
    if (visible < kModelFlareMinimumVisible) return;
    const FlareEditor* editor = flare->definition;
    // The first layer also fades as the camera leaves the axis; the second follows visibility
    // alone. With blend 0.8, visibility 0.5 and e 0.25, k0 is 0.8 * 0.5 * 0.75 = 0.3.
    const float k0 = editor != nullptr ? NumberOf(editor->blend0) * visible * float(1.0 - e) : 0.0f;
    const float k1 = editor != nullptr ? NumberOf(editor->blend1) * visible : 0.0f;
    const Vector3f c0 = editor != nullptr ? ColourOf(editor->color0) : Vector3f{1.0f, 1.0f, 1.0f};
    const Vector3f c1 = editor != nullptr ? ColourOf(editor->color1) : Vector3f{1.0f, 1.0f, 1.0f};
    // Colours are multiplied by their strength here, as the blend states expect, and the strength
    // itself serves as alpha.
    const float colour0[4] = {c0.x * k0, c0.y * k0, c0.z * k0, k0};
    const float colour1[4] = {c1.x * k1, c1.y * k1, c1.z * k1, k1};
    // The offset is visible - 1, so it runs from 0 for a free view down towards -1: the more is
    // hidden, the smaller the first image appears within a quad of unchanged size.
    DrawFlareQuad(device, *camera,
                  {x, y, effect.r * float(W), visible - 1.0f, colour0, colour1,
                   ImageOf(flare->image0), ImageOf(flare->image1)},
                  false);
}

}  // namespace effects
