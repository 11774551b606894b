// A motion trail: the ribbon a blade leaves as its model animates. The two
// ends of the blade are sampled in world space as the model's joint moves
// (the newest sample follows the blade until the ends have travelled more
// than kTrailSampleDistance between them), up to 255 samples; the strip is
// drawn between the two point chains, smoothed along the trail by a
// Catmull-Rom spline and subdivided across it.
//
// Lifecycle: made off by CreateTrail -> Init (running) -> samples each
// Update -> Finish (finishing) -> fades out "fade" seconds after its newest
// sample -> off (neither updated nor drawn). Init again restarts it.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "effects/trails/trail_source.h"
#include "geometry/vector3.h"

namespace model {
class ModelInstance;
}
namespace render {
namespace dx9 {
class Device;
}
struct View;
}  // namespace render

namespace effects {

class TrailEditor;
struct SceneLightState;

constexpr int32_t kTrailSlots = 256;
constexpr int32_t kTrailMaxSamples = 255;
// The newest sample moves with the blade until its interval exceeds this.
constexpr float kTrailSampleDistance = 0.5f;
// One step of the strip per this much interval length, at most
// kTrailMaxSteps per interval (a teleported model makes one huge interval).
constexpr float kTrailStepLength = 0.2f;
constexpr int32_t kTrailMaxSteps = 64;
// Blades shorter than these are subdivided 2 and 1 times across, else 4.
constexpr float kTrailHalfDivisions = 0.5f;
constexpr float kTrailOneDivision = 0.25f;
constexpr int32_t kTrailMaxDivisions = 4;
// A strip is drawn from this many live samples on.
constexpr int32_t kTrailMinDrawnSamples = 3;

enum TrailState : int32_t { kTrailOff = 0, kTrailRunning = 1, kTrailFinishing = 2 };

// Drawing passes of DrawTrailStrip.
constexpr int32_t kTrailColourPass = 0;
constexpr int32_t kTrailRefractionPass = 1;

class MotionTrail {
public:
    // The strip's texture coordinates at trail time T with the newest sample
    // at tl: u runs from u0 (oldest) to u1 (newest) along the trail, the
    // edge value from e0 to e1; alpha fades the whole trail.
    struct Params {
        float k = 0.0f;
        float u0 = 0.0f;
        float u1 = 0.0f;
        float alpha = 0.0f;
        float e0 = 0.0f;
        float e1 = 1.0f;

        // From the definition's delays, extents and fades (unset numbers
        // count as 0). A zero delay or fade takes its limit and a zero
        // extent drops its term, so no value is NaN.
        static Params Compute(const TrailEditor& definition, float T, float tl);
        // At sample time s: u and the edge value.
        float U(float s, float tl) const;
        float E(float s, float tl) const;
    };

    // Running from now: no samples, time 0 at the model's present time; the
    // images looked up by the definition's names. The caller sets model,
    // definition and opacity override first.
    void Init();
    void Finish() { state = kTrailFinishing; }
    // Off the scene's list; the trail itself stays.
    void Remove();
    void Update();
    Params CurrentParams() const;

    int32_t state = kTrailOff;
    TrailSource* source = nullptr;
    ModelInstance* model = nullptr;
    SceneLightState* scene = nullptr;
    const TrailEditor* definition = nullptr;
    // Images of the "graphics\motion_trail" package, -1: none.
    int32_t image = -1;
    int32_t edgeImage = -1;
    int32_t refractionImage = -1;
    float opacityOverride = 0.0f;  // 0: none
    Vector3f pointA[kTrailSlots];
    Vector3f pointB[kTrailSlots];
    float sampleTime[kTrailSlots];  // seconds since the trail started
    // Slot k: how far A and B together moved since slot k - 1.
    float interval[kTrailSlots];
    float time = 0.0f;  // seconds since the trail started
    double startTime = 0.0;
    int32_t firstLive = 0;
    int32_t count = 0;
};

// A new trail (off, no model, no images) linked with the source both ways
// and appended to the scene's list; null when memory runs out.
MotionTrail* CreateTrail(SceneLightState& scene, TrailSource& source);
// The owner's end of a trail: off its scene's list (when it still has a
// scene), unlinked from its source and freed. Null does nothing.
void DeleteTrail(MotionTrail* trail);
// Updates every trail of the scene and counts the live ones.
void UpdateTrails(SceneLightState& scene);

// Which Catmull-Rom weights an interval of the strip takes: one with slots
// on both sides, the one starting at slot 0 (slot -1 taken equal to slot
// 0) and the one ending at the newest slot (no slot after it).
enum class TrailInterval { Middle, First, Last };
// Weights of slots i - 1, i, i + 1 and i + 2 for the point at b (0..1) of
// the interval from slot i to slot i + 1.
void TrailSplineWeights(TrailInterval kind, float b, float (&weights)[4]);

// A corner of a strip quad: position and both texture pairs (u, v) and
// (e, v).
struct TrailCorner {
    Vector3f position;
    float u;
    float v;
    float e;
};
// The two triangles of the quad P0..P3 as seen from the eye: split along
// P1-P2 when that diagonal separates P0 and P3, through the crossing point
// when the quad is twisted, else along P0-P3.
void SplitTrailQuad(const Vector3f& eye, const TrailCorner (&quad)[4], TrailCorner (&out)[6]);

// The packed ARGB of the strip's vertices in the pass.
uint32_t TrailColour(const MotionTrail& trail, const MotionTrail::Params& params, int32_t pass,
                     float opacity);
// How many times the strip is subdivided across.
int32_t TrailDivisions(const TrailSource& source);
// How many steps the strip takes along an interval of that length.
int32_t TrailSteps(float intervalLength);

// The trail's strip into the device's first batch, flushed at the end.
void DrawTrailStrip(dx9::Device& device, const View& view, MotionTrail& trail, int32_t pass,
                    float opacity);

}  // namespace effects
