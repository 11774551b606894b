// The two passes that draw a scene's motion trails: the colour pass blends
// every live trail over the view's picture (the trail image on stage 0, its
// edge image on stage 1), the refraction pass draws the refraction-normal
// images of the trails that have one into the scene's distortion map. The
// trail images come from the "graphics\motion_trail" image package.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"

namespace render {
namespace dx9 {
class Device;
}
namespace imagePackage {
class Package;
}
struct View;
}  // namespace render

namespace effects {

struct SceneLightState;

constexpr char kMotionTrailPackage[] = "graphics\\motion_trail";

// The trail image package through the image-package hooks (loaded on first
// use); null when there are no hooks or no such package.
imagePackage::Package* MotionTrailPackage();

class TrailRenderer {
public:
    // Colour pass; opacity scales the trails' colour (0.5 in a secondary
    // view).
    void Draw(dx9::Device& device, View& view, SceneLightState& scene, float opacity);
    // Refraction pass, only with refraction switched on and no wireframe.
    void Render(dx9::Device& device, View& view, SceneLightState& scene);

    // With the scene's device resources: every image of the package is
    // wanted, so the next upload step makes their textures.
    void LoadTextures();
    void ReleaseTextures();
    // Nothing of the trails lives in the default pool.
    void OnDeviceReset() {}

    imagePackage::Package* package = nullptr;
};

}  // namespace effects
