/*
 * Turns the capsules of an instance's meshes into batched vertices. Draw places both ends of a
 * capsule, packs their fades into one colour and repeats the same data over 18 vertices, which
 * differ just in their corner values. The batch is flushed after the last part.
 */
#include "effects/joint_lines.h"

#include <algorithm>

#include "model/collision_volumes.h"
#include "model/instance/model_instance.h"
#include "render/draw_batch.h"
#include "render/render_device.h"

namespace effects {

namespace {

// (side, cap, end) of each vertex: the start cap, the body, the end cap.
constexpr float kCorners[kJointLineVertices][3] = {
    {-1, -1, 0}, {-1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, -1, 0}, {-1, -1, 0},
    {-1, 0, 0},  {-1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 0},  {-1, 0, 0},
    {-1, 0, 1},  {-1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 0, 1},  {-1, 0, 1}};

uint32_t Level(float f) {
    // Values above 1 are clamped to 255, but f must not be negative, since that conversion to
    // unsigned is undefined; the fade in Draw stops at 0.
    return std::min(255u, uint32_t(f * 255.0f));
}

}  // namespace

uint32_t JointLineColour(float fA, float fB) {
    return Level(fA) << 16 | Level(fB) << 8;
}

void JointLines::Draw(dx9::Device& device) const {
    if (instance == nullptr) return;
    DrawBatch& batch = device.FxBatch();
    const bool fading = fadeStart < fadeEnd;
    // With fadeStart 1 and fadeEnd 3, k is 0.5: an end at y = 2 fades to 0.5 (level 127), and one
    // at y = 0 gives 1.5, which Level clamps to 255. The test on fading also avoids dividing by
    // zero when both are equal.
    const float k = fading ? 1.0f / (fadeEnd - fadeStart) : 0.0f;
    const auto fade = [&](const Vector3f& p) {
        return fading ? std::max(0.0f, (fadeEnd - p.y) * k) : 1.0f;
    };
    for (const auto* part : instance->parts) {
        if (part == nullptr || part->stateFlags != 0 || part->mesh == nullptr) continue;
        for (const MeshCapsule& element : part->mesh->capsules) {
            Vector3f a, b;
            // An element on a joint the model lacks has nowhere to be.
            if (!PlaceCapsule(*instance, element, a, b)) continue;
            const float width = element.radius * widthFactor;
            const uint32_t colour = JointLineColour(fade(a), fade(b));
            FxVertex* v = batch.ReserveFxVertices(kJointLineVertices);
            if (v == nullptr) return;
            for (uint32_t i = 0; i < kJointLineVertices; ++i) {
                v[i] = {a.x,
                        a.y,
                        a.z,
                        b.x,
                        b.y,
                        b.z,
                        colour,
                        kCorners[i][0],
                        kCorners[i][1],
                        width,
                        kCorners[i][2]};
            }
        }
    }
    batch.Flush();
}

}  // namespace effects
