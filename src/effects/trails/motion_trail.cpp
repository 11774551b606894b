/*
 * Records the path of a two-point edge on a model's joint and draws it as a smooth, fading ribbon.
 * Each update moves the edge into world space, stores it in parallel sample arrays and trims
 * samples the texture coordinate has run past. Params turns the definition and two times, now and
 * the newest sample's, into coordinates and opacity that Update and the drawing both read.
 * DrawTrailStrip splines between samples, cuts each step into quads and splits every quad by how
 * it looks from the eye. A trail sits in the scene's list from CreateTrail to DeleteTrail, and
 * Init must follow the setting of its model and definition.
 */
#include "effects/trails/motion_trail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "effects/editors/effect_editors.h"
#include "effects/lights/scene_light_state.h"
#include "effects/trails/trail_renderer.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "render/camera.h"
#include "render/draw_batch.h"
#include "render/image_package.h"
#include "render/render_device.h"
#include "render/view.h"

namespace effects {

namespace {

// A parameter that holds no number counts as 0, which the formulas below treat as a limit case and
// never divide by.
float NumberOf(const EffectParam& p) {
    return p.IsNumber() ? p.Number() : 0.0f;
}

Vector3f Minus(const Vector3f& a, const Vector3f& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

float Distance(const Vector3f& a, const Vector3f& b) {
    return Minus(a, b).Length();
}

Vector3f Lerp(const Vector3f& a, const Vector3f& b, float t) {
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
}

// 1 - exp(-x / d), whose limit for d = 0 is 1 past 0 and 0 before it.
float Rise(float x, float d) {
    // A negative x with a positive d gives a negative result, which is why Compute clamps k.
    // Rise(0.2, 0.1) is about 0.86.
    if (d == 0.0f) return x > 0.0f ? 1.0f : 0.0f;
    return 1.0f - std::exp(-x / d);
}

// max(0, 1 - x / d), whose limit for d = 0 is 0 past 0 and 1 before it.
float Fall(float x, float d) {
    // The clamp yields an exact 0 once x reaches a positive d, and Update relies on that when it
    // compares alpha with 0. Fall(0.25, 1) is 0.75.
    if (d == 0.0f) return x > 0.0f ? 0.0f : 1.0f;
    return std::max(0.0f, 1.0f - x / d);
}

// The share of the trail's time at sample time s; a trail whose newest
// sample is at 0 has all its samples there.
float Share(float s, float tl) {
    return tl != 0.0f ? s / tl : 1.0f;
}

uint32_t Channel(float value) {
    // The negated test sends NaN to 0 along with negatives, so the float is never converted out of
    // range. The conversion truncates: 0.5 gives 127.
    if (!(value > 0.0f)) return 0;
    return value >= 1.0f ? 255u : uint32_t(value * 255.0f);
}

int32_t FindImageIndex(imagePackage::Package* package, TextRef name) {
    if (package == nullptr) return -1;
    const imagePackage::ImageRecord* found = package->FindImage(name);
    if (found == nullptr) return -1;
    const uint32_t images = package->ImageCount();
    // The lookup by name returns a record, while the trail keeps an index, so the record's address
    // is matched against each image in turn.
    for (uint32_t i = 0; i < images; ++i)
        if (package->Image(i) == found) return int32_t(i);
    return -1;
}

int32_t FindImageIndex(imagePackage::Package* package, const String& name, const char* suffix) {
    const String full = String::Concat(name.View(), TextRef(suffix));
    return FindImageIndex(package, full.View());
}

// The world transform of the source's joint; null when the model has none.
const Transform3d* JointOf(const MotionTrail& trail) {
    const SkeletonEvaluator* evaluator = trail.model->evaluator;
    if (evaluator == nullptr || trail.source == nullptr) return nullptr;
    const int32_t joint = trail.source->joint;
    // The index is checked against the current skeleton, since the source's joint number may not
    // exist in this model.
    if (joint < 0 || joint >= evaluator->JointCount()) return nullptr;
    return &evaluator->Joints()[joint];
}

// Drops slots before the first live one (at least one), the four arrays
// moved down together.
void Compact(MotionTrail& t) {
    // Dropping at least one slot makes room even when every sample is still live. With count 5 and
    // firstLive 2, three samples move to slots 0 to 2. The ranges overlap, hence memmove. The new
    // interval[0] still measures to a dropped sample, but neither Update nor the drawing reads it.
    const int32_t drop = std::max(1, t.firstLive);
    const size_t kept = size_t(t.count - drop);
    std::memmove(t.pointA, t.pointA + drop, kept * sizeof(Vector3f));
    std::memmove(t.pointB, t.pointB + drop, kept * sizeof(Vector3f));
    std::memmove(t.sampleTime, t.sampleTime + drop, kept * sizeof(float));
    std::memmove(t.interval, t.interval + drop, kept * sizeof(float));
    t.count -= drop;
    t.firstLive = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

MotionTrail::Params MotionTrail::Params::Compute(const TrailEditor& definition, float T, float tl) {
    // T is the trail's present time and tl the newest sample's time. The two are equal while
    // samples are being taken and drift apart once the trail is finishing.
    const float fd = NumberOf(definition.frontDelay), bd = NumberOf(definition.backDelay);
    const float ex = NumberOf(definition.extent), ee = NumberOf(definition.edgeExtent);
    const float fa = NumberOf(definition.fade), fe = NumberOf(definition.fadeEdge);
    Params p;
    // Before T passes the back delay, Rise is at or below 0 for a positive front delay, so k and
    // with it u0 stay at 0 and the oldest end does not move.
    p.k = std::max(0.0f, Rise(T - bd, fd));
    p.u1 = Rise(tl, fd);
    // Past the delays u0 sinks below 0 as T grows, and samples with a negative U are the ones
    // Update trims. With both delays 0, extent 1 and T = tl = 2, u1 is 1 and u0 is -1, so the
    // sample at time 1 sits at U = 0 and only the last second shows. An extent of 0 drops the T /
    // ex term.
    p.u0 = p.k * (ex != 0.0f ? p.u1 - T / ex : p.u1);
    // Alpha is 1 while T equals tl, so the fade starts only when sampling stops. A fade of 0 ends
    // the trail on the first update after that.
    p.alpha = Fall(T - tl, fa);
    // The old end's edge value also shrinks with the trail's age: with an edge extent of 2 and tl
    // at 1 it is 0.5 before any fade. The newest end is held at 1.
    p.e0 = Fall(T - tl, fe) * (ee != 0.0f ? 1.0f - tl / ee : 1.0f);
    p.e1 = 1.0f;
    return p;
}

float MotionTrail::Params::U(float s, float tl) const {
    // Linear in sample time: s = 0 gives u0 and s = tl gives u1.
    return u0 + (u1 - u0) * Share(s, tl);
}

float MotionTrail::Params::E(float s, float tl) const {
    return e0 + (e1 - e0) * Share(s, tl);
}

MotionTrail::Params MotionTrail::CurrentParams() const {
    const float tl = count > 0 ? sampleTime[count - 1] : 0.0f;
    return definition != nullptr ? Params::Compute(*definition, time, tl) : Params();
}

// ---------------------------------------------------------------------------
// Life

MotionTrail* CreateTrail(SceneLightState& scene, TrailSource& source) {
    auto* trail = new (std::nothrow) MotionTrail();
    if (trail == nullptr) return nullptr;
    // The source is linked only after the list has accepted the trail, so a failed Add can delete
    // it without leaving a dangling pointer in the source.
    if (scene.trails.Add(trail) < 0) {
        delete trail;
        return nullptr;
    }
    trail->scene = &scene;
    trail->source = &source;
    source.trail = trail;
    return trail;
}

void DeleteTrail(MotionTrail* trail) {
    if (trail == nullptr) return;
    // The trail leaves the scene's list before it is freed, or UpdateTrails would walk over a dead
    // pointer. The source's link is cleared only if it still names this trail, because a later
    // CreateTrail may have replaced it.
    trail->Remove();
    if (trail->source != nullptr && trail->source->trail == trail) trail->source->trail = nullptr;
    delete trail;
}

void MotionTrail::Init() {
    state = kTrailRunning;
    firstLive = 0;
    count = 0;
    // Times are kept relative to this start, so the model has to be set before Init for the clock
    // to begin at 0.
    startTime = model != nullptr ? model->time.time : 0.0;
    time = 0.0f;
    // An index of -1 means no image. Resetting first keeps indexes from an earlier run out when
    // there is no definition.
    image = edgeImage = refractionImage = -1;
    if (definition == nullptr) return;
    imagePackage::Package* package = MotionTrailPackage();
    image = FindImageIndex(package, definition->image.View());
    // The text of imageEdge acts only as a switch here: for an image named slash, the names looked
    // up are slash_edge and slash_rn.
    if (!definition->imageEdge.IsEmpty()) {
        edgeImage = FindImageIndex(package, definition->image, "_edge");
        refractionImage = FindImageIndex(package, definition->image, "_rn");
    } else {
        edgeImage = FindImageIndex(package, TextRef(""));
        refractionImage = FindImageIndex(package, definition->imageRn.View());
    }
}

void MotionTrail::Remove() {
    if (scene == nullptr) return;
    baseArray<MotionTrail*>& list = scene->trails;
    for (int32_t i = 0; i < list.count; ++i) {
        if (list[i] != this) continue;
        // Later entries shift down so the order is kept. That also means Remove must not run
        // inside the loop of UpdateTrails, which would then skip a trail.
        std::memmove(&list[i], &list[i + 1], size_t(list.count - i - 1) * sizeof(MotionTrail*));
        --list.count;
        break;
    }
}

void MotionTrail::Update() {
    if (state == kTrailOff || model == nullptr) return;
    // The subtraction is done in double and narrowed afterwards, so a long-running model clock
    // does not cost the trail its precision.
    time = float(model->time.time - startTime);
    // No samples are added any more, so tl stands still while time runs on and alpha falls to 0.
    // The trail then switches off but stays in the list until it is deleted.
    if (state == kTrailFinishing) {
        if (CurrentParams().alpha == 0.0f) state = kTrailOff;
        return;
    }
    const Transform3d* joint = JointOf(*this);
    if (joint == nullptr) return;
    Vector3f a = source->pointA, b = source->pointB;
    joint->TransformPoint(a);
    joint->TransformPoint(b);

    // The newest slot follows the joint and is overwritten each update until the interval stored
    // last time exceeds the sample distance; only then is a new slot opened. The first two updates
    // always open one, so interval[count - 1] is read only when it has a predecessor.
    if (count < 2 || interval[count - 1] > kTrailSampleDistance) ++count;
    const int32_t newest = count - 1;
    pointA[newest] = a;
    pointB[newest] = b;
    sampleTime[newest] = time;
    // The interval adds the movement of both ends, so an edge spinning about one fixed end still
    // produces samples.
    interval[newest] =
        count >= 2 ? Distance(a, pointA[newest - 1]) + Distance(b, pointB[newest - 1]) : 0.0f;

    // This has to follow the writes above, as CurrentParams reads the time of the newest slot.
    const Params p = CurrentParams();
    const float tl = sampleTime[newest];
    int32_t i = firstLive;
    while (i < count && p.U(sampleTime[i], tl) < 0.0f) ++i;
    // Two slots before the first visible sample are kept: the start of the interval where U
    // crosses 0, and the control point the spline needs before that. If slot 5 is the first with U
    // at or above 0, firstLive becomes 3.
    firstLive = std::max(0, i - 2);
    // Trimming comes first so Compact can drop all dead slots at once. Afterwards count is below
    // the maximum, which keeps the next increment inside the arrays.
    if (count >= kTrailMaxSamples) Compact(*this);
}

void UpdateTrails(SceneLightState& scene) {
    int32_t live = 0;
    // Trails that are off remain in the list, so the live count can be smaller than the list's.
    for (MotionTrail* trail : scene.trails) {
        trail->Update();
        if (trail->state != kTrailOff) ++live;
    }
    scene.liveTrails = live;
}

// ---------------------------------------------------------------------------
// The strip

void TrailSplineWeights(TrailInterval kind, float b, float (&w)[4]) {
    // In each case the weights sum to 1 and give exactly the second point at b = 0 and the third
    // at b = 1, so the curve passes through the samples. Middle is the Catmull-Rom spline; at b =
    // 0.5 its weights are -0.0625, 0.5625, 0.5625 and -0.0625.
    const float c = 1.0f - b, b2 = b * b, b3 = b2 * b;
    switch (kind) {
        case TrailInterval::Middle:
            w[0] = -b * c * c / 2.0f;
            w[1] = c * c * c + 3.0f * b * c * c + b2 * c / 2.0f;
            w[2] = b * c * c / 2.0f + 3.0f * b2 * c + b3;
            w[3] = -b2 * c / 2.0f;
            break;
        case TrailInterval::First:
            // First is the Middle form with the absent point before the curve replaced by the
            // first sample, whose share is folded into w[1].
            w[0] = 0.0f;
            w[1] = c * c * c + 5.0f * b * c * c / 2.0f + b2 * c / 2.0f;
            w[2] = b * c * c / 2.0f + 3.0f * b2 * c + b3;
            w[3] = -b2 * c / 2.0f;
            break;
        case TrailInterval::Last:
            // Last does without the point after the newest sample. At b = 0 it has the same slope
            // as Middle, so it joins the interval before it smoothly.
            w[0] = -b / 2.0f + 11.0f * b2 / 12.0f - 5.0f * b3 / 12.0f;
            w[1] = 1.0f - 7.0f * b2 / 3.0f + 4.0f * b3 / 3.0f;
            w[2] = b / 2.0f + 17.0f * b2 / 12.0f - 11.0f * b3 / 12.0f;
            w[3] = 0.0f;
            break;
    }
}

int32_t TrailDivisions(const TrailSource& source) {
    // The length is taken from the source's own points, before the joint's transform, so a scaled
    // joint does not change the number of divisions.
    const float length = Distance(source.pointA, source.pointB);
    if (length < kTrailOneDivision) return 1;
    if (length < kTrailHalfDivisions) return 2;
    return kTrailMaxDivisions;
}

int32_t TrailSteps(float intervalLength) {
    const float steps = intervalLength / kTrailStepLength;
    // The negated test gives one step for a NaN or short interval, and the cap is checked before
    // the conversion so a huge value cannot overflow. An interval of 3.7 step lengths gives 3
    // steps.
    if (!(steps >= 1.0f)) return 1;
    return steps >= float(kTrailMaxSteps) ? kTrailMaxSteps : int32_t(steps);
}

uint32_t TrailColour(const MotionTrail& trail, const MotionTrail::Params& params, int32_t pass,
                     float opacity) {
    const TrailEditor* d = trail.definition;
    if (pass == kTrailRefractionPass) {
        const float r =
            d != nullptr && d->refractOpacity.IsNumber() ? d->refractOpacity.Number() : 1.0f;
        // The refraction pass puts one strength in all four channels and does not use opacity.
        const uint32_t a = Channel(r * params.alpha);
        return a << 24 | a << 16 | a << 8 | a;
    }
    float o = 1.0f;
    // An override of 0 means none is set, so it cannot be used to hide a trail.
    if (trail.opacityOverride != 0.0f)
        o = trail.opacityOverride;
    else if (d != nullptr && d->baseOpacity.IsNumber())
        o = d->baseOpacity.Number();
    const Vector3f colour = d != nullptr && d->baseColor.IsColour() ? d->baseColor.Colour()
                                                                    : Vector3f{1.0f, 1.0f, 1.0f};
    // The colour is multiplied by alpha here, while opacity scales the colour channels only. White
    // with a = 0.5 gives 127 in all channels at opacity 1; at opacity 0 the alpha stays 127 and
    // the colour is 0.
    const float a = params.alpha * o;
    return Channel(a) << 24 | Channel(colour.x * a * opacity) << 16 |
           Channel(colour.y * a * opacity) << 8 | Channel(colour.z * a * opacity);
}

void SplitTrailQuad(const Vector3f& eye, const TrailCorner (&q)[4], TrailCorner (&out)[6]) {
    // Which side of the plane through the eye, a and b the point lies on.
    const auto side = [&eye](const Vector3f& a, const Vector3f& b, const Vector3f& p) {
        Vector3f n;
        n.Cross(Minus(a, eye), Minus(b, eye));
        return n.Dot(Minus(p, eye));
    };
    const auto put = [&out](const TrailCorner& a, const TrailCorner& b, const TrailCorner& c,
                            const TrailCorner& d, const TrailCorner& e, const TrailCorner& f) {
        out[0] = a, out[1] = b, out[2] = c, out[3] = d, out[4] = e, out[5] = f;
    };
    const Vector3f &p0 = q[0].position, &p1 = q[1].position, &p2 = q[2].position,
                   &p3 = q[3].position;
    // Corners 0 and 3 lie on opposite sides of the diagonal 1-2 as seen from the eye, so the quad
    // can be cut along it.
    if (side(p1, p2, p0) * side(p1, p2, p3) < 0.0f) {
        put(q[1], q[0], q[2], q[2], q[3], q[1]);
        return;
    }
    const float d1 = side(p0, p2, p1), d3 = side(p0, p2, p3);
    if (d1 * d3 < 0.0f && side(p1, p3, p0) * side(p1, p3, p2) < 0.0f) {
        // Twisted: both halves meet where P1-P3 crosses the plane through
        // the eye, P0 and P2.
        const float f = d1 / (d1 - d3);
        TrailCorner x = q[1];
        x.position = Lerp(p1, p3, f);
        x.v = q[1].v + (q[3].v - q[1].v) * f;
        put(q[1], q[0], x, q[2], q[3], x);
        return;
    }
    // The remaining quads, including those where a side test gives 0, are cut along the diagonal
    // 0-3.
    put(q[1], q[0], q[3], q[3], q[0], q[2]);
}

void DrawTrailStrip(dx9::Device& device, const View& view, MotionTrail& trail, int32_t pass,
                    float opacity) {
    // The trail's source must be set, as it is used below without a check.
    const MotionTrail::Params params = trail.CurrentParams();
    const uint32_t colour = TrailColour(trail, params, pass, opacity);
    const TrailSource& source = *trail.source;
    const int32_t divisions = TrailDivisions(source);
    DrawBatch& batch = device.batches[0];
    batch.primitiveType = platform::gpu::PrimitiveType::TriangleList;
    if (trail.count - trail.firstLive >= kTrailMinDrawnSamples && view.camera != nullptr) {
        const Vector3d& eyeAt = view.camera->pose.current.translation;
        const Vector3f eye = {float(eyeAt.x), float(eyeAt.y), float(eyeAt.z)};
        const float tl = trail.sampleTime[trail.count - 1];
        for (int32_t i = trail.firstLive; i + 1 < trail.count; ++i) {
            // Slot 0 has no sample before it and the second newest slot has none two places on, so
            // these intervals take the one-sided weights. A trimmed trail starting above slot 0
            // still reads the slot before firstLive, which is why it gets Middle.
            const TrailInterval kind = i == 0                 ? TrailInterval::First
                                       : i + 2 == trail.count ? TrailInterval::Last
                                                              : TrailInterval::Middle;
            const int32_t steps = TrailSteps(trail.interval[i + 1]);
            // Ends of the step, A and B chains and their times.
            Vector3f a[2], b[2];
            float u[2], e[2];
            const auto evaluate = [&](float t, int32_t end) {
                float w[4];
                TrailSplineWeights(kind, t, w);
                Vector3f pa = {0.0f, 0.0f, 0.0f}, pb = {0.0f, 0.0f, 0.0f};
                float s = 0.0f;
                for (int32_t k = 0; k < 4; ++k) {
                    // This skip is needed for more than speed: First would otherwise read slot -1
                    // and Last the slot past the newest sample.
                    if (w[k] == 0.0f) continue;
                    const int32_t slot = i - 1 + k;
                    pa.AddComponents(trail.pointA[slot].x * w[k], trail.pointA[slot].y * w[k],
                                     trail.pointA[slot].z * w[k]);
                    pb.AddComponents(trail.pointB[slot].x * w[k], trail.pointB[slot].y * w[k],
                                     trail.pointB[slot].z * w[k]);
                    // Time is blended with the same weights as the points, so u and e keep pace
                    // with the curve.
                    s += trail.sampleTime[slot] * w[k];
                }
                a[end] = pa;
                b[end] = pb;
                u[end] = params.U(s, tl);
                e[end] = params.E(s, tl);
            };
            // The start section goes into end 1 because the loop first shifts end 1 to end 0. Each
            // section is computed once within an interval, so neighbouring steps share identical
            // edges.
            evaluate(0.0f, 1);
            for (int32_t step = 0; step < steps; ++step) {
                a[0] = a[1], b[0] = b[1], u[0] = u[1], e[0] = e[1];
                evaluate(float(step + 1) / float(steps), 1);
                for (int32_t j = 0; j < divisions; ++j) {
                    const float K = float(j) / float(divisions);
                    const float L = float(j + 1) / float(divisions);
                    const float vK = source.acrossA + (source.acrossB - source.acrossA) * K;
                    const float vL = source.acrossA + (source.acrossB - source.acrossA) * L;
                    // SplitTrailQuad depends on this order: corners 0 and 1 run along the K side,
                    // 2 and 3 along the L side, and the even ones belong to the start of the step.
                    const TrailCorner quad[4] = {{Lerp(a[0], b[0], K), u[0], vK, e[0]},
                                                 {Lerp(a[1], b[1], K), u[1], vK, e[1]},
                                                 {Lerp(a[0], b[0], L), u[0], vL, e[0]},
                                                 {Lerp(a[1], b[1], L), u[1], vL, e[1]}};
                    TrailCorner corners[6];
                    SplitTrailQuad(eye, quad, corners);
                    BatchVertex* out = batch.ReserveVertices(6);
                    // A failed reservation loses only this quad.
                    if (out == nullptr) continue;
                    for (int32_t n = 0; n < 6; ++n) {
                        out[n].x = corners[n].position.x;
                        out[n].y = corners[n].position.y;
                        out[n].z = corners[n].position.z;
                        out[n].colour = colour;
                        out[n].u = corners[n].u;
                        out[n].v = corners[n].v;
                        // The second coordinate pair carries the edge value with the same v.
                        out[n].u2 = corners[n].e;
                        out[n].v2 = corners[n].v;
                    }
                }
            }
        }
    }
    batch.Flush();
}

}  // namespace effects
