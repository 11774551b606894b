// Per-model lighting for a frame: the up to four strongest point lights that
// reach a model and its smoothed ambient sample. The light operations of
// View (BuildDrawLists, CollectLights, UpdateAmbientSample) live in
// light_lists.cpp.
#pragma once

#include <cstdint>

#include "geometry/scene_light.h"
#include "geometry/vector3.h"
#include "render/render_namespace.h"

namespace render {

constexpr int32_t kMaxCandidates = 4;
// A sample is taken again only after the model moved this far (squared).
constexpr float kResampleDistanceSquared = 0.2f;
// Each new sample moves the kept one 1/6 of the way.
constexpr float kSampleBlend = 0.2f;
constexpr float kSampleRenormalise = 0.8333333f;

// Lights kept sorted by weight, largest first; equal weights keep the
// earlier light first.
struct LightCandidates {
    int32_t count = 0;
    const SceneLight* lights[kMaxCandidates] = {};
    float weights[kMaxCandidates] = {};

    // The slot used, or -1 when the list was full of heavier lights.
    int32_t Insert(const SceneLight* light, float weight);
};

struct PointLight {
    // Weighs a point light at the point (a sphere of the radius) and inserts
    // it; false for other kinds and for lights that do not reach it.
    static bool Weight(LightCandidates& candidates, const SceneLight& light, const Vector3f& point,
                       float radius);
};

}  // namespace render
