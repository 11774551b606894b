// The billboard pass: every textured effect scripts attach to models
// (images standing on their corner facing the camera, beams between two
// points, rays cast from a link, trace streaks running along a segment),
// then the trace streaks of the shots in flight. Premultiplied alpha, no
// culling, no depth writes, through the device's draw batch.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/vector3.h"

namespace render {
struct View;
namespace dx9 {
class Device;
}
}  // namespace render

namespace effects {

struct SceneLightState;

// A trace streak starts this far along its segment (plus its growth).
constexpr double kTraceStartOffset = 2.0;
// Growth rates of a model trace's start and end with its age.
constexpr double kTraceStartGrowth = 20.0;
constexpr double kTraceEndGrowth = 25.0;
// A shot's streak grows with its age times this.
constexpr double kShotTraceRate = 25.0;
constexpr uint32_t kBillboardColour = 0xFFFFFFFFu;

// The camera-facing quad of a beam from start to end with half width w: its
// long edges are the lines that touch, as the eye sees it, the cylinder of
// radius w around the axis. False, corners untouched, when there is none:
// the eye inside the cylinder or in the plane through the axis that the
// construction divides by, or an axis without length.
bool BuildBeamQuad(const Vector3d& eye, const Vector3d& start, const Vector3d& end, double w,
                   Vector3d (&corners)[4]);
// Six draw-batch vertices c0, c1, c2, c2, c3, c0 with the colour and texture
// coordinates (0,0), (u,0), (u,1), (u,1), (0,1), (0,0).
void EmitQuad(dx9::Device& device, const Vector3d (&corners)[4], float u, uint32_t colour);

class BillboardPass {
public:
    void DrawBillboards(dx9::Device& device, View& view, SceneLightState& scene);
};

}  // namespace effects
