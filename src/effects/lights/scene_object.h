// The scene's registration with the render device: the buffers of the
// scene's mesh sets are made and released with the device's resources,
// the lights' occlusion queries are forgotten when the device releases
// them, and the instances' run-time textures are applied again once the
// device is back.
#pragma once

#include "effects/effects_namespace.h"
#include "render/alloc_object.h"

namespace effects {

struct SceneLightState;

class SceneObject : public AllocObject {
public:
    explicit SceneObject(SceneLightState* scene) : scene_(scene) {}

    void Create() override;
    void ReleaseDeviceResources() override;
    void OnDeviceRestored() override;

private:
    SceneLightState* scene_;
};

}  // namespace effects
