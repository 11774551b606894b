#include "effects/billboard_pass.h"

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "effects/beam_lanes.h"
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
#include "render/texture_handle.h"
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

// ---------------------------------------------------------------------------
// The pass's quads are queued in order with the binds and flushes between
// them, and drawn a chunk at a time: the beams of a chunk are built side by
// side, then every step runs on the device in the order it was queued. The
// device sees the same calls, in the same order, as drawing each quad
// where it is made.

// The first half of a batch vertex: position and colour.
struct VertexHead {
    float x, y, z;
    uint32_t colour;
};
static_assert(sizeof(VertexHead) == 16 && offsetof(BatchVertex, u) == sizeof(VertexHead));

// One quad as it is written: corners rounded to float with the colour, and
// its u extent.
struct QueuedQuad {
    VertexHead corner[4];
    float u;
    bool drawn;
};

class QuadQueue {
public:
    static constexpr int32_t kQuads = 128;  // a multiple of kBeamLanes: beams go in groups
    static constexpr int32_t kSteps = 128;

    QuadQueue(dx9::Device& device, const Vector3d& eye)
        : device_(device), eye_{eye.x, eye.y, eye.z} {}
    QuadQueue(const QuadQueue&) = delete;
    QuadQueue& operator=(const QuadQueue&) = delete;

    // Binds the image, for the quads up to the next End.
    void Begin(const void* image) {
        if (steps_ == kSteps) Drain();
        step_[steps_++] = {ImageOf(image), true, false, quads_};
    }
    // Flushes the batch after the quads since Begin.
    void End() { step_[steps_ - 1].flush = true; }

    void Quad(const Vector3d (&corners)[4], double u) {
        QueuedQuad& q = Next();
        for (int c = 0; c < 4; ++c)
            q.corner[c] = {float(corners[c].x), float(corners[c].y), float(corners[c].z),
                           kBillboardColour};
        q.u = float(u);
        q.drawn = true;
    }

    void Beam(const Vector3d& from, const Vector3d& to, double w, double u) {
        QueuedQuad& q = Next();
        q.u = float(u);
        const int32_t lane = beams_ % kBeamLanes;
        BeamGroup& in = beamIn_[beams_ / kBeamLanes];
        in.start[0][lane] = from.x;
        in.start[1][lane] = from.y;
        in.start[2][lane] = from.z;
        in.end[0][lane] = to.x;
        in.end[1][lane] = to.y;
        in.end[2][lane] = to.z;
        in.w[lane] = w;
        beamQuad_[beams_++] = &q;
    }

    // Builds the queued beams and runs the queued steps on the device.
    void Drain();

private:
    struct Step {
        const imagePackage::ImageRecord* image;
        bool bind;
        bool flush;
        int32_t firstQuad;
    };

    QueuedQuad& Next() {
        if (quads_ == kQuads) Drain();
        return quad_[quads_++];
    }
    void BuildBeams();
    void Write(const QueuedQuad& q, BatchVertex* v) const;

    dx9::Device& device_;
    const double eye_[3];
    int32_t quads_ = 0;
    int32_t steps_ = 0;
    int32_t beams_ = 0;
    QueuedQuad quad_[kQuads];
    Step step_[kSteps];
    BeamGroup beamIn_[kQuads / kBeamLanes];
    BeamGroupCorners beamOut_[kQuads / kBeamLanes];
    QueuedQuad* beamQuad_[kQuads];
    QueuedQuad spare_;  // what lanes past the last beam write
};

void QuadQueue::BuildBeams() {
    if (beams_ % kBeamLanes != 0) {
        // The spare lanes repeat the last beam; their results are not used.
        BeamGroup& in = beamIn_[beams_ / kBeamLanes];
        const int32_t last = beams_ % kBeamLanes - 1;
        for (int32_t lane = last + 1; lane < kBeamLanes; ++lane) {
            for (int i = 0; i < 3; ++i) {
                in.start[i][lane] = in.start[i][last];
                in.end[i][lane] = in.end[i][last];
            }
            in.w[lane] = in.w[last];
        }
    }
    const int32_t groups = (beams_ + kBeamLanes - 1) / kBeamLanes;
    BuildBeamGroups(eye_, beamIn_, beamOut_, groups);
    // Four lanes at a time: each coordinate's four doubles rounded to float,
    // then turned into the lanes' position-and-colour heads. Lanes past the
    // last beam write to a spare quad.
    for (int32_t lane = beams_; lane % 4 != 0; ++lane) beamQuad_[lane] = &spare_;
    const __m128 colour = _mm_castsi128_ps(_mm_set1_epi32(int32_t(kBillboardColour)));
    for (int32_t first = 0; first < beams_; first += 4) {
        const BeamGroupCorners& out = beamOut_[first / kBeamLanes];
        const int32_t lane = first % kBeamLanes;
        QueuedQuad* const q[4] = {beamQuad_[first], beamQuad_[first + 1], beamQuad_[first + 2],
                                  beamQuad_[first + 3]};
        const uint32_t drawn = out.drawn >> lane;
        q[0]->drawn = (drawn & 1) != 0;
        q[1]->drawn = (drawn & 2) != 0;
        q[2]->drawn = (drawn & 4) != 0;
        q[3]->drawn = (drawn & 8) != 0;
        const auto rounded = [&](int c, int i) {
            return _mm_movelh_ps(_mm_cvtpd_ps(_mm_load_pd(&out.corner[c][i][lane])),
                                 _mm_cvtpd_ps(_mm_load_pd(&out.corner[c][i][lane + 2])));
        };
        for (int c = 0; c < 4; ++c) {
            __m128 x = rounded(c, 0), y = rounded(c, 1), z = rounded(c, 2), argb = colour;
            _MM_TRANSPOSE4_PS(x, y, z, argb);
            _mm_storeu_ps(&q[0]->corner[c].x, x);
            _mm_storeu_ps(&q[1]->corner[c].x, y);
            _mm_storeu_ps(&q[2]->corner[c].x, z);
            _mm_storeu_ps(&q[3]->corner[c].x, argb);
        }
    }
    beams_ = 0;
}

// Each vertex in two 16-byte stores: the batch may be memory the CPU only
// writes, and few wide stores keep the writes from queueing up.
void QuadQueue::Write(const QueuedQuad& q, BatchVertex* v) const {
    const __m128 uv00 = _mm_setzero_ps();
    const __m128 uvU0 = _mm_set_ss(q.u);
    const __m128 uvU1 = _mm_setr_ps(q.u, 1.0f, 0.0f, 0.0f);
    const __m128 uv01 = _mm_setr_ps(0.0f, 1.0f, 0.0f, 0.0f);
    const auto put = [&](BatchVertex& out, int c, __m128 uv) {
        _mm_storeu_ps(&out.x, _mm_loadu_ps(&q.corner[c].x));
        _mm_storeu_ps(&out.u, uv);
    };
    put(v[0], 0, uv00);
    put(v[1], 1, uvU0);
    put(v[2], 2, uvU1);
    put(v[3], 2, uvU1);
    put(v[4], 3, uv01);
    put(v[5], 0, uv00);
}

void QuadQueue::Drain() {
    BuildBeams();
    DrawBatch& batch = device_.batches[0];
    gpu::Device* const d = device_.GetDevice();
    const QueuedQuad* const quad = quad_;
    for (int32_t s = 0; s < steps_; ++s) {
        const Step step = step_[s];
        if (step.bind) SetTexture(d, 0, step.image != nullptr ? step.image->handle : nullptr);
        const int32_t end = s + 1 < steps_ ? step_[s + 1].firstQuad : quads_;
        if (end == step.firstQuad + 1) {
            // An entry's one quad, the common step.
            const QueuedQuad& q = quad[step.firstQuad];
            uint32_t granted = 0;
            void* room = q.drawn ? batch.ReserveRun(kQuadVertices, 1, granted) : nullptr;
            if (room != nullptr) Write(q, static_cast<BatchVertex*>(room));
            if (step.flush) batch.Flush();
            continue;
        }
        uint32_t left = 0;
        for (int32_t i = step.firstQuad; i < end; ++i) left += quad[i].drawn;
        // Room for as many quads at a time as the batch gives before it
        // must flush: the same draws as asking quad by quad. Without room
        // a quad is dropped and the next one asks again.
        int32_t i = step.firstQuad;
        while (left > 0) {
            uint32_t granted = 0;
            auto* room = static_cast<BatchVertex*>(batch.ReserveRun(kQuadVertices, left, granted));
            const uint32_t taken = room != nullptr ? granted : 1;
            left -= taken;
            for (uint32_t k = 0; k < taken; ++i) {
                if (!quad[i].drawn) continue;
                if (room != nullptr) Write(quad[i], room + k * kQuadVertices);
                ++k;
            }
        }
        if (step.flush) batch.Flush();
    }
    // A step still open goes on in the next chunk, without binding again.
    const bool open = steps_ > 0 && !step_[steps_ - 1].flush;
    const Step last = open ? step_[steps_ - 1] : Step{};
    quads_ = 0;
    steps_ = 0;
    if (open) step_[steps_++] = {last.image, false, false, 0};
}

// A hint to fetch the line offset bytes after p; any address is allowed,
// null included: a prefetch never faults. Written out because g++ 12's
// dead code elimination drops __builtin_prefetch calls that stand behind a
// condition.
void Prefetch(const void* p, size_t offset = 0) {
    asm volatile("prefetcht0 (%0)" : : "r"(reinterpret_cast<uintptr_t>(p) + offset));
}

// Every cache line of an object of kSize bytes at p (136 bytes may lie on
// three lines): a fixed set of hints, the last one often repeating one.
template <size_t kSize>
void PrefetchLines(const void* p) {
    for (size_t offset = 0; offset < kSize; offset += 64) Prefetch(p, offset);
    Prefetch(p, kSize - 1);
}

// The effect entries of every model of the scene, one after the other, a
// run at a time: the pass walks a flat run, asking ahead for the entries
// and, nearer, for the effect and link of each, whose pointers have arrived
// by then (entries, effects and links lie apart in memory).
class EntryRuns {
public:
    static constexpr int32_t kRun = 256;
    static constexpr int32_t kEntriesAhead = 16;
    static constexpr int32_t kTargetsAhead = 8;
    static constexpr int32_t kModelsAhead = 16;

    explicit EntryRuns(const model::ModelArray& models) : models_(models) {}

    // The next run of entries (nulls left out) into run; 0 at the end.
    int32_t Next(model::ModelEffectEntry* (&run)[kRun]) {
        int32_t n = 0;
        while (n < kRun && model_ < models_.count) {
            const ModelInstance* instance = models_.items[model_];
            // The next model's entry pointers, its array known by now.
            const ModelInstance* next =
                model_ + 1 < models_.count ? models_.items[model_ + 1] : nullptr;
            if (next != nullptr) {
                Prefetch(next->effects.data);
                Prefetch(next->effects.data, 64);
                Prefetch(next->effects.data, 128);
                // What its root transform is looked up by.
                Prefetch(&next->evaluator);
            }
            const int32_t count = instance != nullptr ? instance->effects.count : 0;
            while (entry_ < count && n < kRun) {
                model::ModelEffectEntry* entry = instance->effects.data[entry_++];
                if (entry != nullptr) run[n++] = entry;
            }
            if (entry_ >= count) {
                ++model_;
                entry_ = 0;
            }
        }
        for (int32_t i = 0; i < n && i < kEntriesAhead; ++i)
            PrefetchLines<sizeof(model::ModelEffectEntry)>(run[i]);
        return n;
    }

    // Asks for the effect arrays of the models the next run starts with
    // (called half way through a run).
    void AheadOfNextRun() const {
        const int32_t end =
            model_ + kModelsAhead < models_.count ? model_ + kModelsAhead : models_.count;
        for (int32_t m = model_; m < end; ++m)
            if (models_.items[m] != nullptr) Prefetch(&models_.items[m]->effects);
    }

    // Asks for what entry i + kEntriesAhead and entry i + kTargetsAhead of
    // the run will read.
    static void Ahead(model::ModelEffectEntry* const (&run)[kRun], int32_t i, int32_t n) {
        if (i + kEntriesAhead < n)
            PrefetchLines<sizeof(model::ModelEffectEntry)>(run[i + kEntriesAhead]);
        if (i + kTargetsAhead < n) {
            const model::ModelEffectEntry* entry = run[i + kTargetsAhead];
            // Whatever its kind, the effect is read as far as this kind's end.
            PrefetchLines<sizeof(ModelEffect)>(entry->effect);
            Prefetch(entry->link);
        }
    }

private:
    const model::ModelArray& models_;
    int32_t model_ = 0;
    int32_t entry_ = 0;
};

// The root transform of the model whose entries were placed last: a
// model's entries come one after the other, and most follow its root.
struct RootOfModel {
    const ModelInstance* instance = nullptr;
    const Transform3d* root = nullptr;
};

// The pass's view: its camera's first two axes, the queue the pass draws
// through, and the root of the model drawn last.
struct BillboardView {
    QuadQueue& queue;
    Vector3d x;
    Vector3d y;
    RootOfModel& last;
};

// EntryJoint, with the root of the model asked once for a run of its entries
// (the pass moves no model).
inline const Transform3d* JointOf(const BillboardView& v, const model::ModelEffectEntry& entry) {
    const model::ObjectLink* link = entry.link;
    if (link != nullptr && &typeid(*link) == &typeid(model::ModelBase::LinkSource))
        return EntryJoint(entry);
    if (entry.instance == nullptr) return nullptr;
    if (entry.instance != v.last.instance) {
        v.last.instance = entry.instance;
        v.last.root = entry.instance->RootTransform();
    }
    return v.last.root;
}

void Beam(const BillboardView& v, const Vector3d& from, const Vector3d& to, double w, double u) {
    v.queue.Beam(from, to, w, u);
}

// The image stands on its corner, its diagonals along the camera's axes.
void ImageQuad(const BillboardView& v, const Vector3d& at, double r) {
    const Vector3d corners[4] = {Add(at, Scale(v.x, r)), Add(at, Scale(v.y, r)),
                                 Sub(at, Scale(v.x, r)), Sub(at, Scale(v.y, r))};
    v.queue.Quad(corners, 1.0);
}

Vector3d Placed(const Transform3d* joint, Vector3d p) {
    if (joint != nullptr) joint->TransformPointDouble(p);
    return p;
}

void DrawAttached(const BillboardView& v, const ModelEffect& effect,
                  const model::ModelEffectEntry& entry) {
    const Transform3d* joint = JointOf(v, entry);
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
    const Transform3d* joint = entry.link != nullptr ? JointOf(v, entry) : nullptr;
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

// One entry of a model: skipped, or its image bound, its quads drawn and
// the batch flushed.
void DrawEntry(const BillboardView& v, model::ModelEffectEntry& entry, double now) {
    ModelEffect* effect = AsModelEffect(entry.effect);
    if (effect == nullptr || (effect->flags & (kEffectFlare | kEffectStopped)) != 0) return;
    const bool attached = entry.link != nullptr && (effect->flags & kEffectWorldList) == 0;
    if (attached && ((effect->delay != 0.0f && effect->time > double(effect->delay)) ||
                     entry.link->active == 0))
        return;
    v.queue.Begin(effect->image);
    if (attached)
        DrawAttached(v, *effect, entry);
    else
        DrawWorldItems(v, *effect, entry, now);
    v.queue.End();
}

// The image of a shot's trace, and whether it has a trace to draw at all.
struct ShotRef {
    const model::ShotInFlight* shot;  // null: no trace, or drawn already
    const void* image;
};

ShotRef TraceOf(const model::ShotInFlight* shot) {
    if (shot == nullptr || shot->trace == nullptr || shot->trace->effect == nullptr)
        return {nullptr, nullptr};
    const ModelEffect* effect = AsModelEffect(shot->trace->effect);
    return {shot, effect != nullptr ? effect->image : nullptr};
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
void DrawShotTraces(dx9::Device& device, const BillboardView& v, model::ModelScene& scene) {
    const int32_t count = scene.ShotCount();
    if (count <= 0) return;
    runtime::HeapScope scope(device.frameHeap != nullptr ? device.frameHeap
                                                         : runtime::ThreadOwnHeap());
    baseArray<ShotRef> shots;
    if (shots.Grow(count) == 0) {
        for (int32_t i = 0; i < count; ++i) shots[i] = TraceOf(scene.ShotAt(i));
    } else {
        // Short of memory for all of them: as many as it takes one by one.
        for (int32_t i = 0; i < count; ++i)
            if (shots.Add(TraceOf(scene.ShotAt(i))) < 0) break;
    }
    for (int32_t first = 0; first < shots.count; ++first) {
        if (shots[first].shot == nullptr) continue;
        const void* image = shots[first].image;
        v.queue.Begin(image);
        for (int32_t i = first; i < shots.count; ++i) {
            if (shots[i].shot == nullptr || shots[i].image != image) continue;
            DrawShot(v, *shots[i].shot);
            shots[i].shot = nullptr;
        }
        v.queue.End();
    }
    shots.clear();
}

}  // namespace

bool BuildBeamQuad(const Vector3d& eye, const Vector3d& start, const Vector3d& end, double w,
                   Vector3d (&corners)[4]) {
    BeamGroup in;
    for (int lane = 0; lane < kBeamLanes; ++lane) {
        for (int i = 0; i < 3; ++i) {
            in.start[i][lane] = (&start.x)[i];
            in.end[i][lane] = (&end.x)[i];
        }
        in.w[lane] = w;
    }
    BeamGroupCorners out;
    BuildBeamGroups({eye.x, eye.y, eye.z}, &in, &out, 1);
    if ((out.drawn & 1) == 0) return false;
    for (int c = 0; c < 4; ++c)
        corners[c] = {out.corner[c][0][0], out.corner[c][1][0], out.corner[c][2][0]};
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
    QuadQueue queue(device, pose.translation);
    RootOfModel last;
    const BillboardView v = {queue, pose.axes.axisX, pose.axes.axisY, last};
    if (model::ModelScene* models = scene.scene) {
        const double now = models->SceneTime();
        EntryRuns runs(models->models);
        model::ModelEffectEntry* run[EntryRuns::kRun];
        runs.AheadOfNextRun();
        for (int32_t n = runs.Next(run); n > 0; n = runs.Next(run)) {
            for (int32_t i = 0; i < n; ++i) {
                if (i == n / 2) runs.AheadOfNextRun();
                EntryRuns::Ahead(run, i, n);
                DrawEntry(v, *run[i], now);
            }
        }
        DrawShotTraces(device, v, *models);
        queue.Drain();
    }
    ResetEffectPass(*d, 1);
    d->SetRenderState(RenderState::ZWriteEnable, 1);
    if (scene.warpFlash != nullptr) scene.warpFlash->UpdateLight();
}

}  // namespace effects
