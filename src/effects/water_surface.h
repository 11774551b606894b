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
#include "render/alloc_object.h"
#include "render/camera.h"
#include "render/render_device.h"

namespace platform::gpu {
class IndexBuffer;
class VertexBuffer;
}  // namespace platform::gpu

namespace render {
struct View;
namespace imagePackage {
struct ImageRecord;
}
}  // namespace render

namespace effects {

// The reflection target's size.
constexpr uint32_t kWaterReflectionSize = 512;

// The water program variant: quality x 4 + sky x 2 + sun, quality being
// the truncated "bumpQuality" (1 when unset, kept within the table).
int32_t WaterProgramVariant(const WaterEditor& editor, bool sky);

struct WaterSurface : render::AllocObject {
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

    // The scene camera mirrored in the water's plane, for the reflection.
    render::Camera camera;

    // Device resources: the dynamic vertex buffer, the index strip, the
    // reflection target (a render-target texture and its surface) and the
    // reflection's own depth buffer of the same size: the renderer's main
    // one is the view's, cleared before the scene passes, which the
    // reflection would leave its depths in.
    render::dx9::Device* device = nullptr;
    platform::gpu::VertexBuffer* vertexBuffer = nullptr;
    platform::gpu::IndexBuffer* indexBuffer = nullptr;
    render::ResourcePair reflection;
    render::ResourcePair reflectionDepth;
    // Looked up by the editor's names every frame; null when missing.
    const render::imagePackage::ImageRecord* skyImage = nullptr;
    const render::imagePackage::ImageRecord* fresnelImage = nullptr;

    explicit WaterSurface(const WaterEditor* e) : editor(e) { BuildWaterIndexStrip(indices); }
    ~WaterSurface() override { ReleaseDeviceResources(); }

    // The buffers (the strip written once), the reflection target and its
    // depth buffer; a failed call is logged by its name.
    void CreateDeviceResources(render::dx9::Device& owner);
    void ReleaseDeviceResources() override;
    void RestoreDeviceResources() override;
    // The grid's vertices into the vertex buffer, locked whole.
    bool UploadVertices();

    float Level() const { return float(reference.y); }
    // Rebuilds the height fields at the scene time and the grid for the
    // camera; false (the old grid kept) when the water is not in view.
    bool Update(const render::Camera& camera, double sceneTime);
    // The surface's camera: the scene camera mirrored in the plane y =
    // level (each axis's y negated, the position's y taken to 2 level - y),
    // its matrices updated.
    void MirrorCamera(const render::Camera& scene);
    // The normal map's scroll over dt: "bumpSpeed" / 1000 per time unit
    // along ("bumpDirX", "bumpDirY"), normalised unless both are 0.
    void Scroll(double dt);
    // The grid with the editor's look over the camera (its stencil test
    // set by the caller); nothing without the wave normal map.
    void Draw(render::dx9::Device& owner, const render::View& view, const render::Camera& camera,
              const render::imagePackage::ImageRecord* normalMap);
};

// What the projected grid reads of a camera: its view-projection from its
// pose and projection (not from matrices it may not have updated), its
// position, right axis and viewing direction (its -Z).
WaterViewInput ViewInputOf(const render::Camera& camera);

// The editor's sun direction normalised; a zero one keeps up (0, 1, 0).
Vector3f SunDirection(const WaterEditor& editor);

}  // namespace effects
