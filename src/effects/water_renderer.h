// The scene's water surfaces: the parts a scene marks as water by naming a
// water editor (AttachWater), their per-frame scroll (UpdateWater), and the
// renderer's water passes: each view numbers and updates the visible
// surfaces (Prepare) and draws the scene mirrored in each one's plane into
// its reflection target (RenderReflections); then, after the opaque passes,
// it draws each surface's outline into the stencil buffer with its number
// and the surface's grid where the stencil holds that number (Draw).
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "effects/water_surface.h"
#include "geometry/transform3d.h"
#include "runtime/base/base_array.h"

namespace render {
struct PartRenderData;
struct View;
namespace dx9 {
class Device;
}
namespace imagePackage {
class Package;
struct ImageRecord;
}  // namespace imagePackage
}  // namespace render

namespace effects {

struct SceneLightState;

constexpr char kWaterPackage[] = "graphics\\water";
constexpr char kWaterNormalMap[] = "waves_nm";

// One water part of a scene: the mesh part whose outline cuts the grid, its
// surface (owned), and the part's world transform.
struct WaterPart {
    render::PartRenderData* part = nullptr;
    WaterSurface* surface = nullptr;
    Transform3d world;
};

// The scene's water parts and the time their waves run on.
struct SceneWater {
    SceneWater() = default;
    ~SceneWater() { Clear(); }
    SceneWater(const SceneWater&) = delete;
    SceneWater& operator=(const SceneWater&) = delete;

    // Frees every surface.
    void Clear();

    baseArray<WaterPart> parts;
    double time = 0.0;
};

// Finds the water editor by name (the scene's registry first, then the
// global one); when found, the part gets a surface with that editor, joins
// the scene's water parts, and its reference point is the part's world
// transform applied to the first vertex of its mesh. False when the editor
// is missing (nothing changes) or memory runs out.
bool AttachWater(SceneLightState& scene, SceneWater& water, render::PartRenderData& part,
                 const Transform3d& world, TextRef editorName);

// Every frame's scene step: the waves' time and each surface's normal-map
// scroll over dt.
void UpdateWater(SceneWater& water, double dt);

class WaterRenderer {
public:
    // Opens the image package "graphics\water" and finds "waves_nm" in it;
    // either may be missing.
    void LoadTextures();
    // Numbers the surfaces visible in the view 1, 2, ... (0 for the others),
    // looks up their sky and fresnel images by the editors' names and
    // rebuilds their grids for its camera; the number visible.
    int32_t Prepare(render::dx9::Device& device, render::View& view, SceneWater& water);
    // For every visible surface: the view's camera mirrored in its plane,
    // and every part of the scene's shown instances drawn through that
    // camera into its reflection target, cleared to 0 first; clip plane 0
    // keeps what lies above y = level - "reflectClipping", and the alpha
    // channel adds up (separate alpha blending, one and one). Afterwards
    // the view's targets are bound again, clipping and separate alpha off.
    void RenderReflections(render::dx9::Device& device, render::View& view, SceneWater& water);
    // The stencil outlines, then each visible surface inside its own.
    void Draw(render::dx9::Device& device, render::View& view, SceneWater& water);

    // The editor's sky and fresnel images, null when missing.
    void FindImages(WaterSurface& surface) const;

    render::imagePackage::Package* package = nullptr;
    const render::imagePackage::ImageRecord* normalMap = nullptr;
    int32_t visible = 0;
};

}  // namespace effects
