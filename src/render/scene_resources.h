// The renderer's per-scene targets: the distortion map, the post chain and
// the half-size target. Allocated by the scene loader; as a device object
// they get their surfaces at every restore and lose them at every release.
#pragma once

#include "render/alloc_object.h"
#include "render/render_namespace.h"
#include "render/render_targets.h"

namespace render {

class SceneResources : public AllocObject {
public:
    explicit SceneResources(dx9::Device& device) : device_(device) {}
    ~SceneResources() override { ReleaseDeviceResources(); }

    void ReleaseDeviceResources() override;
    void RestoreDeviceResources() override;

    RenderTargetSet targetSet;
    PostChain postTargets;
    HalfSizeTarget halfSizeTarget;

    dx9::Device& Owner() const { return device_; }

private:
    dx9::Device& device_;
};

// Made and added to the device (surfaces at once when it is live).
SceneResources* CreateSceneResources(dx9::Device& device);
// Releases and frees them; null does nothing.
void ReleaseSceneResources(SceneResources* resources);

}  // namespace render
