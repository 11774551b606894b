// The effect passes the scene pass list calls into the lights-and-effects
// library: planar water reflections and the water surfaces, motion trails,
// light masks, flares, billboards, explosions, and the particles of particle
// parts. That library sits above this one and installs its implementation
// at start-up; until then (and in tests that do not care) the stand-in
// draws nothing.
#pragma once

#include "render/render_namespace.h"

namespace render {

namespace dx9 {
class Device;
}
struct Camera;
struct ModelPart;
struct View;

class SceneEffects {
public:
    virtual ~SceneEffects() = default;

    // The scene pass's light update of a prepared view, before its lists
    // and shadows: which of the scene's lights the view sees, and which of
    // them cast into the scene's shadow slots.
    virtual void UpdateViewLights(dx9::Device& device, View& view) {}

    // Number and update the scene's water surfaces, render their planar
    // reflections (each model through DrawReflectedInstance), and draw the
    // surfaces.
    virtual void PrepareWaterReflections(dx9::Device& device, View& view) {}
    virtual void RenderWaterReflections(dx9::Device& device, View& view) {}
    virtual void ApplyWaterReflections(dx9::Device& device, View& view) {}

    // The scene's motion trails with a colour scale, and their part of the
    // distortion map before the distortion composite.
    virtual void DrawTrails(dx9::Device& device, View& view, float colourScale) {}
    virtual void RenderTrailDistortion(dx9::Device& device, View& view) {}

    // The masks of the scene's lights into the current target (colour
    // writes as each light wants them, restored afterwards).
    virtual void DrawLightMasks(dx9::Device& device, View& view, float factor) {}
    virtual void DrawFlares(dx9::Device& device, View& view) {}
    virtual void DrawBillboards(dx9::Device& device, View& view) {}
    virtual void DrawExplosions(dx9::Device& device, View& view) {}

    // A particle part's emitter state bound to the part (its world
    // transform) in the view's camera (or a copy of it) with a colour
    // scale, then its distortion particles and its ordinary ones.
    virtual void BindParticles(dx9::Device& device, const View& view, const Camera& camera,
                               ModelPart& part, const float (&colour)[4]) {}
    virtual void DrawParticleDistortion(dx9::Device& device, ModelPart& part) {}
    virtual void DrawParticles(dx9::Device& device, ModelPart& part) {}
};

// The installed effects, or the stand-in.
SceneEffects& TheSceneEffects();
// null puts the stand-in back.
void InstallSceneEffects(SceneEffects* effects);

}  // namespace render
