#include "effects/billboard_pass.h"

#include <cmath>
#include <cstring>

#include "effects/lights/scene_light_state.h"
#include "effects/model_effect.h"
#include "effects/passes/effect_pass_states.h"
#include "effects/warp_flash.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/model_scene.h"
#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/draw_batch.h"
#include "render/image_package.h"
#include "render/render_device.h"
#include "render/sampler_presets.h"
#include "render/view.h"
#include "runtime/base/base_array.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/thread_memory.h"

namespace effects {

namespace gpu = platform::gpu;
using gpu::RenderState;

namespace {

constexpr uint32_t kQuadVertices = 6;

double Dot(const Vector3d& a, const Vector3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vector3d Cross(const Vector3d& a, const Vector3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vector3d Sub(const Vector3d& a, const Vector3d& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vector3d Add(const Vector3d& a, const Vector3d& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

Vector3d Scale(const Vector3d& a, double k) {
    return {a.x * k, a.y * k, a.z * k};
}

const imagePackage::ImageRecord* ImageOf(const void* image) {
    return static_cast<const imagePackage::ImageRecord*>(image);
}

// The pass's view: its camera's eye and first two axes.
struct BillboardView {
    dx9::Device& device;
    Vector3d eye;
    Vector3d x;
    Vector3d y;
};

void Beam(const BillboardView& v, const Vector3d& from, const Vector3d& to, double w, double u) {
    Vector3d corners[4];
    if (BuildBeamQuad(v.eye, from, to, w, corners))
        EmitQuad(v.device, corners, float(u), kBillboardColour);
}

// The image stands on its corner, its diagonals along the camera's axes.
void ImageQuad(const BillboardView& v, const Vector3d& at, double r) {
    const Vector3d corners[4] = {Add(at, Scale(v.x, r)), Add(at, Scale(v.y, r)),
                                 Sub(at, Scale(v.x, r)), Sub(at, Scale(v.y, r))};
    EmitQuad(v.device, corners, 1.0f, kBillboardColour);
}

Vector3d Placed(const Transform3d* joint, Vector3d p) {
    if (joint != nullptr) joint->TransformPointDouble(p);
    return p;
}

void DrawAttached(const BillboardView& v, const ModelEffect& effect,
                  const model::ModelEffectEntry& entry) {
    const Transform3d* joint = EntryJoint(entry);
    const Vector3d& local = entry.frame.translation;
    const Vector3d& direction = entry.frame.axes.axisZ;
    const Vector3d at = Placed(joint, local);
    if ((effect.flags & kEffectCastsRay) != 0) {
        // A ray with no length to measure against shows its image whole.
        const double u = effect.d != 0.0f ? double(effect.rayDistance) / effect.d : 1.0;
        Beam(v, at, Placed(joint, Add(local, Scale(direction, effect.rayDistance))), effect.r, u);
    } else if ((effect.flags & kEffectEdge) != 0) {
        Beam(v, at, Placed(joint, Add(local, Scale(direction, effect.d))), effect.r, 1.0);
    } else {
        ImageQuad(v, at, effect.r);
    }
}

// A streak along A to B from s to e: shortened to the segment, with the
// image's u cut to match. Nothing when the segment ends before s.
void Streak(const BillboardView& v, const Vector3d& a, const Vector3d& b, double s, double e,
            bool toEnd, double w) {
    Vector3d U = Sub(b, a);
    const double L = std::sqrt(Dot(U, U));
    if (!(L > 0.0) || s > L) return;
    U = Scale(U, 1.0 / L);
    double u = 1.0;
    double end = e;
    if (toEnd) {
        end = L;
    } else if (L < e) {
        u = (L - s) / (e - s);
        end = L;
    }
    Beam(v, Add(a, Scale(U, s)), Add(a, Scale(U, end)), w, u);
}

void DrawWorldItems(const BillboardView& v, const ModelEffect& effect,
                    model::ModelEffectEntry& entry, double now) {
    const Transform3d* joint = entry.link != nullptr ? EntryJoint(entry) : nullptr;
    baseArray<model::EffectWorldItem>& items = entry.world;
    for (int32_t i = 0; i < items.count;) {
        const model::EffectWorldItem& item = items[i];
        const double age = now - item.spawnTime;
        if (effect.delay != 0.0f && age > double(effect.delay)) {
            std::memmove(&items[i], &items[i + 1],
                         size_t(items.count - i - 1) * sizeof(model::EffectWorldItem));
            --items.count;
            continue;
        }
        const Vector3d a = Placed(joint, {item.point[0], item.point[1], item.point[2]});
        if ((effect.flags & kEffectEdge) == 0) {
            ImageQuad(v, a, effect.r);
        } else {
            const Vector3d b = Placed(joint, {item.vector[0], item.vector[1], item.vector[2]});
            double s = 0.0;
            double e = effect.d;
            if ((effect.flags & kEffectTrace) != 0) {
                s = std::exp(kTraceStartGrowth * age) + kTraceStartOffset;
                e = std::exp(kTraceEndGrowth * age) + effect.d + kTraceStartOffset;
            }
            Streak(v, a, b, s, e, effect.d == 0.0f, effect.r);
        }
        ++i;
    }
}

const void* TraceImage(const model::ShotInFlight* shot) {
    if (shot == nullptr || shot->trace == nullptr) return nullptr;
    const auto* effect = dynamic_cast<const ModelEffect*>(shot->trace->effect);
    return effect != nullptr ? effect->image : nullptr;
}

bool HasTrace(const model::ShotInFlight* shot) {
    return shot != nullptr && shot->trace != nullptr && shot->trace->effect != nullptr;
}

void DrawShot(const BillboardView& v, const model::ShotInFlight& shot) {
    const model::ShotTrace& trace = *shot.trace;
    const double g = (shot.time - shot.fireTime) * kShotTraceRate;
    const double s = std::exp(g * (1.0 - trace.delay)) + kTraceStartOffset;
    const double e = std::exp(g) + trace.d + kTraceStartOffset;
    const Vector3d a = {shot.start.x, shot.start.y, shot.start.z};
    const Vector3d b = {shot.end.x, shot.end.y, shot.end.z};
    Streak(v, a, b, s, e, false, trace.r);
}

// The shots grouped by image: one bind and one flush per image, in the
// order each image first appears.
void DrawShotTraces(const BillboardView& v, model::ModelScene& scene) {
    const int32_t count = scene.ShotCount();
    if (count <= 0) return;
    runtime::HeapScope scope(v.device.frameHeap != nullptr ? v.device.frameHeap
                                                           : runtime::ThreadOwnHeap());
    baseArray<const model::ShotInFlight*> shots;
    for (int32_t i = 0; i < count; ++i)
        if (shots.Add(scene.ShotAt(i)) < 0) break;
    DrawBatch& batch = v.device.batches[0];
    for (int32_t first = 0; first < shots.count; ++first) {
        if (!HasTrace(shots[first])) continue;
        const void* image = TraceImage(shots[first]);
        BindImageTexture(v.device, 0, ImageOf(image));
        for (int32_t i = first; i < shots.count; ++i) {
            if (!HasTrace(shots[i]) || TraceImage(shots[i]) != image) continue;
            DrawShot(v, *shots[i]);
            shots[i] = nullptr;
        }
        batch.Flush();
    }
    shots.clear();
}

}  // namespace

bool BuildBeamQuad(const Vector3d& eye, const Vector3d& start, const Vector3d& end, double w,
                   Vector3d (&corners)[4]) {
    // The axis D and A1 = H x D are normalised side by side: A1's direction
    // does not depend on D's length, so neither square root waits for the
    // other, and A2 = A1 x D takes both lengths at once.
    const Vector3d Dv = Sub(end, start);
    const double dd = Dot(Dv, Dv);
    if (!(dd > 0.0)) return false;
    const double lengthD = std::sqrt(dd);
    const Vector3d H =
        std::fabs(Dv.x) > 0.7 * lengthD ? Vector3d{0.0, 1.0, 0.0} : Vector3d{1.0, 0.0, 0.0};
    const Vector3d A1v = Cross(H, Dv);
    const double aa = Dot(A1v, A1v);
    if (!(aa > 0.0)) return false;
    const double lengthA1 = std::sqrt(aa);
    const double inverseA1 = 1.0 / lengthA1;
    const Vector3d A1 = Scale(A1v, inverseA1);
    // A1 and D are unit and at right angles: their cross product is unit.
    const Vector3d A2 = Scale(Cross(A1v, Dv), inverseA1 / lengthD);
    const Vector3d se = Sub(start, eye);
    const double b = Dot(se, A1);
    const double a = Dot(se, A2);
    const double C = a * a + b * b;
    // Inside the cylinder no line touches it; in the plane b = 0 the
    // construction divides by zero.
    if (C < w * w || b == 0.0) return false;
    const double root = std::sqrt(C - w * w);
    const double k = std::fabs(b) * root;
    // k a / b, without the division: |b| / b is b's sign.
    const double n = std::copysign(root, b) * a;
    const double wC = w / C;
    const Vector3d O1 = Sub(Scale(A2, (k - a * w) * wC), Scale(A1, (n + b * w) * wC));
    const Vector3d O2 = Add(Scale(A2, -(k + a * w) * wC), Scale(A1, (n - b * w) * wC));
    corners[0] = Add(start, O1);
    corners[1] = Add(end, O1);
    corners[2] = Add(end, O2);
    corners[3] = Add(start, O2);
    return true;
}

void EmitQuad(dx9::Device& device, const Vector3d (&corners)[4], float u, uint32_t colour) {
    BatchVertex* v = device.batches[0].ReserveVertices(kQuadVertices);
    if (v == nullptr) return;
    const int order[kQuadVertices] = {0, 1, 2, 2, 3, 0};
    const float uv[kQuadVertices][2] = {{0.0f, 0.0f}, {u, 0.0f},    {u, 1.0f},
                                        {u, 1.0f},    {0.0f, 1.0f}, {0.0f, 0.0f}};
    for (uint32_t i = 0; i < kQuadVertices; ++i) {
        const Vector3d& c = corners[order[i]];
        v[i] = {float(c.x), float(c.y), float(c.z), colour, uv[i][0], uv[i][1], 0.0f, 0.0f};
    }
}

void BillboardPass::DrawBillboards(dx9::Device& device, View& view, SceneLightState& scene) {
    gpu::Device* d = device.GetDevice();
    const Camera* camera = view.camera;
    if (d == nullptr || camera == nullptr) return;
    const render_shaders::FN0& basic = device.shaders.fx0;
    d->SetVertexShader(basic.vertexShader);
    d->SetPixelShader(basic.pixelShader);
    Matrix4f identity;
    identity.SetIdentity();
    SetEffectConstant(*d, ConstantStage::Vertex,
                      basic.constants[render_shaders::kFnWorld].vertexRegister, &identity.m[0][0],
                      4);
    SetEffectConstant(*d, ConstantStage::Vertex,
                      basic.constants[render_shaders::kFnViewProj].vertexRegister,
                      &camera->viewProjection.m[0][0], 4);
    d->SetRenderState(RenderState::CullMode, uint32_t(gpu::Cull::None));
    d->SetRenderState(RenderState::SrcBlend, uint32_t(gpu::Blend::One));
    d->SetRenderState(RenderState::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha));
    d->SetRenderState(RenderState::AlphaBlendEnable, 1);
    d->SetRenderState(RenderState::AlphaTestEnable, 0);
    d->SetRenderState(RenderState::ZWriteEnable, 0);
    // Every image of the pass is drawn clamped on stage 0: the states are
    // set once and each entry binds only its texture.
    SetSamplerClamp(*d, 0);

    const Transform3d& pose = camera->pose.base;
    const BillboardView v = {device, pose.translation, pose.axes.axisX, pose.axes.axisY};
    DrawBatch& batch = device.batches[0];
    if (model::ModelScene* models = scene.scene) {
        const double now = models->SceneTime();
        for (int32_t m = 0; m < models->models.count; ++m) {
            ModelInstance* instance = models->models.items[m];
            if (instance == nullptr) continue;
            for (model::ModelEffectEntry* entry : instance->effects) {
                auto* effect =
                    entry != nullptr ? dynamic_cast<ModelEffect*>(entry->effect) : nullptr;
                if (effect == nullptr || (effect->flags & (kEffectFlare | kEffectStopped)) != 0)
                    continue;
                const bool attached =
                    entry->link != nullptr && (effect->flags & kEffectWorldList) == 0;
                if (attached && ((effect->delay != 0.0f && effect->time > double(effect->delay)) ||
                                 entry->link->active == 0))
                    continue;
                BindImageTexture(device, 0, ImageOf(effect->image));
                if (attached)
                    DrawAttached(v, *effect, *entry);
                else
                    DrawWorldItems(v, *effect, *entry, now);
                batch.Flush();
            }
        }
        DrawShotTraces(v, *models);
    }
    ResetEffectPass(*d, 1);
    d->SetRenderState(RenderState::ZWriteEnable, 1);
    if (scene.warpFlash != nullptr) scene.warpFlash->UpdateLight();
}

}  // namespace effects
