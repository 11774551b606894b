// One water surface: a render part of a scene model that the scene marks as
// water by naming a water editor. Its look comes from the editor; its
// geometry is the projected grid (water_grid.h) rebuilt for every view,
// cut to the water's outline by the part's own mesh in the stencil buffer.
#pragma once

#include <cstdint>

#include "effects/editors/effect_editors.h"
#include "effects/effects_namespace.h"
#include "effects/water_grid.h"
#include "geometry/vector3.h"

namespace render {
struct Camera;
}

namespace effects {

struct WaterSurface {
    const WaterEditor* editor = nullptr;
    int32_t stencil = 0;                   // this view's number, 0 = not visible
    Vector3d reference = {0.0, 0.0, 0.0};  // its y is the water level
    float scroll[2] = {0.0f, 0.0f};        // of the normal map
    WaveHeights heights;
    // The grid of the last view that saw the water: a view that does not
    // keeps it.
    WaterVertex vertices[kWaterVertexCount] = {};
    uint16_t indices[kWaterIndexCount] = {};
    bool built = false;

    explicit WaterSurface(const WaterEditor* e) : editor(e) { BuildWaterIndexStrip(indices); }

    float Level() const { return float(reference.y); }
    // Rebuilds the height fields at the scene time and the grid for the
    // camera; false (the old grid kept) when the water is not in view.
    bool Update(const render::Camera& camera, double sceneTime);
    // The normal map's scroll over dt: "bumpSpeed" / 1000 per time unit
    // along ("bumpDirX", "bumpDirY"), normalised unless both are 0.
    void Scroll(double dt);
};

// What the projected grid reads of a camera: its view-projection from its
// pose and projection (not from matrices it may not have updated), its
// position, right axis and viewing direction (its -Z).
WaterViewInput ViewInputOf(const render::Camera& camera);

// The editor's sun direction normalised; a zero one keeps up (0, 1, 0).
Vector3f SunDirection(const WaterEditor& editor);

}  // namespace effects
