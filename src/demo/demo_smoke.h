// The barrel's smoke: the particle part of the barrel model's smoke
// render part (a looping plume of camera-facing puffs baked by the model
// writer, textured with the demo package's "puff"), drawn with the barrel's
// instance in the scene's blended stage and following the barrel's lid.
#pragma once

#include <cstdint>

#include "demo/demo_namespace.h"
#include "demo/stand_in_scene.h"
#include "geometry/transform3d.h"
#include "render/model_part.h"

namespace demo {

// The barrel model's render part that holds the plume.
constexpr int32_t kSmokeRenderPart = 0;

class DemoSmoke : public DemoPiece {
public:
    // The smoke of the barrel's render part of that index.
    DemoSmoke(DemoInstance& barrel, int32_t renderPart);
    // Takes the part off the barrel's instance.
    ~DemoSmoke() override;
    DemoSmoke(const DemoSmoke&) = delete;
    DemoSmoke& operator=(const DemoSmoke&) = delete;

    bool Ready() const { return part.definition != nullptr; }
    // Advances the plume's time and places it on the barrel's lid.
    void Step(double seconds);

    render::ModelPart part;

private:
    DemoInstance& barrel_;
    render::ModelPart* drawn_[1] = {};
    Transform3d joint_;  // the render part's joint in the model, at rest
};

// The smoke over the scene's barrel, stepped every frame; null (logged)
// when the barrel or its smoke part is missing.
DemoSmoke* AddDemoSmoke(StandInScene& scene);

}  // namespace demo
