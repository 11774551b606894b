// Water on the headless device with real meshes: the planar reflection of a
// scene against numpy's rays from the mirrored eye, and two surfaces each
// drawn inside its own stencil outline only.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/support/coverage_raster.h"
#include "effects/support/effect_device_fixture.h"
#include "effects/support/water_camera.h"
#include "effects/water_renderer.h"
#include "model_block_writer/model_block_writer.h"
#include "platform/gpu/gpu.h"
#include "render/image_package.h"
#include "render/render_instance.h"
#include "render/scene_passes.h"
#include "render/texture_handle.h"
#include "runtime/content/model_data.h"
#include "support/python_reference.h"

using namespace effects;
namespace gpu = platform::gpu;
using RS = gpu::RenderState;

namespace {

constexpr uint32_t kBackground = 0xFF102030u;
constexpr uint32_t kFlatNormal = 0xFF8080FFu;
// The scene passes draw a material with this flag in the flat programs.
constexpr uint32_t kUnlit = 0x400000;
constexpr uint32_t kGlobalTex0 = 0;
// Screen pixels per reflection texel, rounded up, and one more.
constexpr int kStretchBand = 4;
constexpr uint32_t kGlobalTex1 = 1;

// 1 where the ray through the pixel centre of a w x h target, from the eye
// mirrored in y = level, meets the box (slab test) within the view's depth
// range. The mirror is made here from the scene camera's pose.
constexpr const char* kMirroredBoxScript = R"PY(
import sys, json
import numpy as np
w, h = int(sys.argv[1]), int(sys.argv[2])
P = np.array(json.loads(sys.argv[3]), float).reshape(4, 4)
axes = np.array(json.loads(sys.argv[4]), float).reshape(3, 3)   # rows: X, Y, Z
eye = np.array(json.loads(sys.argv[5]), float)
lo = np.array(json.loads(sys.argv[6]), float)
hi = np.array(json.loads(sys.argv[7]), float)
level, near, far = map(float, sys.argv[8:11])
axes[:, 1] *= -1
eye[1] = 2 * level - eye[1]
inv = np.linalg.inv(P)
py, px = np.mgrid[0:h, 0:w] + 0.5
ndc = np.stack([px / w * 2 - 1, 1 - py / h * 2, np.ones_like(px), np.ones_like(px)], -1)
view = ndc @ inv
view = view[..., :3] / view[..., 3:4]
view = view / -view[..., 2:3]        # camera-space z = -1: t is the depth
d = view @ axes
with np.errstate(divide='ignore', invalid='ignore'):
    t0 = (lo - eye) / d
    t1 = (hi - eye) / d
tmin = np.nanmax(np.minimum(t0, t1), axis=-1)
tmax = np.nanmin(np.maximum(t0, t1), axis=-1)
hit = (tmax >= tmin) & (tmax >= near) & (tmin <= far)
sys.stdout.write(np.packbits(hit.reshape(-1)).tobytes().hex())
)PY";

// Pixels within band pixels (a square) of a change in the expected mask
// are not compared.
effects_test::CoverageComparison CompareAwayFromEdges(const std::vector<uint8_t>& expected,
                                                      const std::vector<uint8_t>& actual,
                                                      uint32_t w, uint32_t h, int band) {
    effects_test::CoverageComparison c;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t want = expected[size_t(y) * w + x];
            bool edge = false;
            for (int dy = -band; dy <= band && !edge; ++dy) {
                for (int dx = -band; dx <= band && !edge; ++dx) {
                    const int nx = int(x) + dx, ny = int(y) + dy;
                    if (nx >= 0 && ny >= 0 && nx < int(w) && ny < int(h))
                        edge = expected[size_t(ny) * w + size_t(nx)] != want;
                }
            }
            if (edge) continue;
            ++c.compared;
            c.covered += want;
            c.mismatched += want != actual[size_t(y) * w + x];
        }
    }
    return c;
}

// 1 where the ray through the pixel centre, from the eye, meets the plane
// y = level in front of it within the view's depth range.
constexpr const char* kPlaneScript = R"PY(
import sys, json
import numpy as np
w, h = int(sys.argv[1]), int(sys.argv[2])
P = np.array(json.loads(sys.argv[3]), float).reshape(4, 4)
axes = np.array(json.loads(sys.argv[4]), float).reshape(3, 3)   # rows: X, Y, Z
eye = np.array(json.loads(sys.argv[5]), float)
level, near, far = map(float, sys.argv[6:9])
inv = np.linalg.inv(P)
py, px = np.mgrid[0:h, 0:w] + 0.5
ndc = np.stack([px / w * 2 - 1, 1 - py / h * 2, np.ones_like(px), np.ones_like(px)], -1)
view = ndc @ inv
view = view[..., :3] / view[..., 3:4]
view = view / -view[..., 2:3]
d = view @ axes
with np.errstate(divide='ignore', invalid='ignore'):
    t = (level - eye[1]) / d[..., 1]
hit = np.isfinite(t) & (t >= near) & (t <= far)
sys.stdout.write(np.packbits(hit.reshape(-1)).tobytes().hex())
)PY";

struct Box {
    double lo[3], hi[3];
};

// A box's six faces, unlit, white through the vertex colours.
tools::ModelDesc BoxModel(const Box& b) {
    tools::ModelDesc model;
    model.joints = {{"root", -1, tools::kIdentity, 0}};
    tools::MeshDesc mesh;
    tools::MeshGeometryDesc& g = mesh.geometry;
    for (int k = 0; k < 8; ++k) {
        g.positions.push_back({float((k & 1) ? b.hi[0] : b.lo[0]),
                               float((k & 2) ? b.hi[1] : b.lo[1]),
                               float((k & 4) ? b.hi[2] : b.lo[2])});
        g.normals.push_back({0.0f, 1.0f, 0.0f});
        g.colours.push_back(0xFFFFFFFFu);
        g.uv0.push_back({0.5f, 0.5f});
    }
    g.indices = {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
                 2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3};
    g.subsets = {{0, int32_t(g.indices.size()), 0}};
    tools::MaterialDesc material;
    material.flags = kUnlit;
    material.table = -1;
    material.opacity = 1.0f;
    model.materials = {material};
    model.meshes = {mesh};
    return model;
}

// A flat rectangle of the plane y = level, x0..x1 by z0..z1, as a
// double-sided outline.
tools::ModelDesc Rectangle(double x0, double x1, double z0, double z1, double level) {
    tools::ModelDesc model;
    model.joints = {{"root", -1, tools::kIdentity, 0}};
    tools::MeshDesc mesh;
    tools::MeshGeometryDesc& g = mesh.geometry;
    for (int k = 0; k < 4; ++k) {
        g.positions.push_back({float((k & 1) ? x1 : x0), float(level), float((k & 2) ? z1 : z0)});
        g.normals.push_back({0.0f, 1.0f, 0.0f});
        g.uv0.push_back({0.0f, 0.0f});
    }
    g.indices = {0, 1, 3, 0, 3, 2, 0, 3, 1, 0, 2, 3};
    g.subsets = {{0, 12, 0}};
    tools::MaterialDesc material;
    material.table = -1;
    material.opacity = 1.0f;
    model.materials = {material};
    model.meshes = {mesh};
    return model;
}

class Instances : public effects_test::EffectScene {
public:
    int32_t InstanceCount() override { return int32_t(instances.size()); }
    render::RenderInstance* InstanceAt(int32_t i) override { return instances[size_t(i)]; }
    std::vector<render::RenderInstance*> instances;
};

class WaterReflection : public ::testing::Test, public effects_test::EffectDeviceFixture {
protected:
    void SetUp() override {
        if (!PythonAvailable()) GTEST_SKIP() << "no Python";
        ASSERT_TRUE(StartDevice());
        view.scene = &instances_;
        view.colourTarget = &device.backBuffer;
        view.depthTarget = &device.depthStencil;
        white_ = gpu_test::MakeSolidTexture(d, 2, 2, 0xFFFFFFFFu);
        bump_ = gpu_test::MakeSolidTexture(d, 2, 2, kFlatNormal);
        ASSERT_NE(white_, nullptr);
        ASSERT_NE(bump_, nullptr);
        whiteHandle_.texture = white_;
        whiteImage_.handle = &whiteHandle_;
        savedTex0_ = device.globalImages[kGlobalTex0];
        savedTex1_ = device.globalImages[kGlobalTex1];
        device.globalImages[kGlobalTex1] = &whiteImage_;
        bumpHandle_.texture = bump_;
        normalMap_.handle = &bumpHandle_;
    }
    void TearDown() override {
        device.globalImages[kGlobalTex0] = savedTex0_;
        device.globalImages[kGlobalTex1] = savedTex1_;
        if (white_ != nullptr) white_->Release();
        if (bump_ != nullptr) bump_->Release();
    }

    void Look(double y, double pitchDegrees) { effects_test::LookAlongZ(camera, y, pitchDegrees); }

    // The model's block placed in the shared buffers, and one part of it.
    render::PartRenderData* Place(const tools::ModelDesc& model) {
        const std::vector<uint8_t> bytes = tools::ModelBlockBytes(model);
        blocks_.emplace_back((bytes.size() + 7) / 8, 0);
        std::memcpy(blocks_.back().data(), bytes.data(), bytes.size());
        auto* block = reinterpret_cast<runtime::ModelData*>(blocks_.back().data());
        EXPECT_TRUE(runtime::ModelData::Check(block, uint32_t(bytes.size())));
        runtime::ModelMesh& mesh = block->meshes[0];
        device.meshList.meshes.push_back(&mesh);
        device.UpdateSharedBuffers();
        EXPECT_GE(mesh.Placement()->bufferIndex, 0);
        auto part = std::make_unique<render::PartRenderData>();
        part->mesh = &mesh;
        part->resource = block;
        part->drawParams = &params_;
        part->mask = ~0u;
        parts_.push_back(std::move(part));
        return parts_.back().get();
    }

    // An instance of the scene holding the part.
    void Show(render::PartRenderData* part) {
        entries_.push_back(std::make_unique<render::RenderInstancePart>());
        entries_.back()->part = part;
        entries_.back()->flags = 1;
        auto instance = std::make_unique<render::RenderInstance>();
        instance->partCount = 1;
        instance->parts = entries_.back().get();
        instances_.instances.push_back(instance.get());
        owned_.push_back(std::move(instance));
    }

    // The camera's projection, axes and eye as the scripts take them, then
    // the rest.
    std::vector<std::string> CameraArguments(uint32_t w, uint32_t h) {
        return effects_test::CameraArguments(camera, w, h);
    }

    std::vector<uint8_t> PlaneHits(double level, uint32_t w, uint32_t h) {
        std::vector<std::string> args = CameraArguments(w, h);
        args.insert(args.end(), {std::to_string(level), std::to_string(camera.nearDistance),
                                 std::to_string(camera.farDistance)});
        bool ok = false;
        const std::string hex = RunPython(kPlaneScript, args, &ok);
        return ok ? effects_test::UnpackMask(hex, size_t(w) * h) : std::vector<uint8_t>();
    }

    std::vector<uint8_t> MirroredBox(const Box& box, double level, uint32_t w, uint32_t h) {
        std::vector<std::string> args = CameraArguments(w, h);
        args.insert(args.end(),
                    {effects_test::JsonNumbers(box.lo, 3), effects_test::JsonNumbers(box.hi, 3),
                     std::to_string(level), std::to_string(camera.nearDistance),
                     std::to_string(camera.farDistance)});
        bool ok = false;
        const std::string hex = RunPython(kMirroredBoxScript, args, &ok);
        return ok ? effects_test::UnpackMask(hex, size_t(w) * h) : std::vector<uint8_t>();
    }

    Instances instances_;
    render::DrawParams params_;
    gpu::Texture* white_ = nullptr;
    gpu::Texture* bump_ = nullptr;
    render::TextureHandle whiteHandle_, bumpHandle_;
    render::imagePackage::ImageRecord whiteImage_, normalMap_;
    render::imagePackage::ImageRecord* savedTex0_ = nullptr;
    render::imagePackage::ImageRecord* savedTex1_ = nullptr;
    std::vector<std::vector<uint64_t>> blocks_;
    std::vector<std::unique_ptr<render::PartRenderData>> parts_;
    std::vector<std::unique_ptr<render::RenderInstancePart>> entries_;
    std::vector<std::unique_ptr<render::RenderInstance>> owned_;
};

// A box above the water lands in the reflection target where the mirrored
// eye's rays meet it; a box below the water, which the mirrored eye would
// see as well, is cut away by the clip plane. Afterwards the view's own
// targets are bound again and clipping and separate alpha are off; the
// water drawn then shows the box where the eye sees its mirror image.
TEST_F(WaterReflection, BoxAboveTheWaterIsMirroredAndOneBelowIsClipped) {
    Look(3.0, 15.0);
    const Box above = {{-2.5, 0.5, -4.0}, {-0.5, 2.0, -2.0}};
    const Box below = {{1.0, -2.0, -4.0}, {3.0, -0.5, -2.0}};
    Show(Place(BoxModel(above)));
    Show(Place(BoxModel(below)));
    render::PartRenderData* outline = Place(Rectangle(-20.0, 20.0, -40.0, 8.0, 0.0));
    outline->mask = 1;

    // Black water; the fresnel image is the white "tex0".
    WaterEditor editor;
    editor.flatWave = 1;
    editor.deepWaterColor = EffectParam::MakeColour({0.0f, 0.0f, 0.0f});
    editor.shallowWaterColor = EffectParam::MakeColour({0.0f, 0.0f, 0.0f});
    device.globalImages[kGlobalTex0] = &whiteImage_;
    SceneWater water;
    WaterPart entry;
    entry.part = outline;
    entry.surface = new WaterSurface(&editor);
    entry.world.SetScaledIdentity(1.0);
    ASSERT_GE(water.parts.Add(entry), 0);
    WaterRenderer renderer;
    renderer.normalMap = &normalMap_;
    ASSERT_EQ(renderer.Prepare(device, view, water), 1);
    WaterSurface& surface = *water.parts[0].surface;
    ASSERT_NE(surface.reflection.surface, nullptr);
    ASSERT_NE(surface.reflectionDepth.surface, nullptr);

    d->BeginScene();
    Fill(kBackground);
    renderer.RenderReflections(device, view, water);
    gpu::Surface* bound = nullptr;
    ASSERT_TRUE(gpu::Succeeded(d->GetRenderTarget(0, &bound)));
    EXPECT_EQ(bound, device.backBuffer.surface);
    bound->Release();
    ASSERT_TRUE(gpu::Succeeded(d->GetDepthStencilSurface(&bound)));
    EXPECT_EQ(bound, device.depthStencil.surface);
    bound->Release();
    uint32_t state = 1;
    d->GetRenderState(RS::ClipPlaneEnable, &state);
    EXPECT_EQ(state, 0u);
    d->GetRenderState(RS::SeparateAlphaBlendEnable, &state);
    EXPECT_EQ(state, 0u);
    d->EndScene();

    const std::vector<uint32_t> pixels = ReadPair(surface.reflection);
    const uint32_t size = kWaterReflectionSize;
    ASSERT_EQ(pixels.size(), size_t(size) * size);
    // The reflection target is cleared to black.
    const std::vector<uint8_t> got = effects_test::DrawnMask(pixels, 0);

    const std::vector<uint8_t> want = MirroredBox(above, 0.0, size, size);
    const std::vector<uint8_t> unclipped = MirroredBox(below, 0.0, size, size);
    ASSERT_FALSE(want.empty());
    ASSERT_FALSE(unclipped.empty());
    size_t belowInView = 0;
    for (uint8_t b : unclipped) belowInView += b;
    ASSERT_GT(belowInView, size_t(size) * size / 100)
        << "the box below is not in the mirrored view";
    const effects_test::CoverageComparison cmp =
        effects_test::CompareCoverage(want, got, size, size);
    EXPECT_GT(cmp.covered, size_t(size) * size / 100);
    EXPECT_EQ(cmp.mismatched, 0u) << "of " << cmp.compared;

    // On the black water the reflection shows where the eye sees the box's
    // mirror image: the same rays, on the screen.
    d->BeginScene();
    d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer | gpu::kClearStencil, kBackground,
             1.0f, 0);
    renderer.Draw(device, view, water);
    d->EndScene();
    const std::vector<uint32_t> screen = ReadBack();
    ASSERT_EQ(screen.size(), size_t(width) * height);
    std::vector<uint8_t> bright(screen.size());
    for (size_t i = 0; i < screen.size(); ++i) {
        const int r = int(screen[i] >> 16 & 0xFF), g = int(screen[i] >> 8 & 0xFF),
                  b = int(screen[i] & 0xFF);
        bright[i] = r > 24 && g > 24 && b > 24;
    }
    const std::vector<uint8_t> mirrored = MirroredBox(above, 0.0, width, height);
    ASSERT_EQ(mirrored.size(), screen.size());
    // The target is stretched over the screen and sampled linearly: its
    // edges blur by a texel, more than a pixel here.
    const effects_test::CoverageComparison onWater =
        CompareAwayFromEdges(mirrored, bright, width, height, kStretchBand);
    EXPECT_GT(onWater.covered, size_t(width) * height / 100);
    EXPECT_EQ(onWater.mismatched, 0u) << "of " << onWater.compared;
}

// Two surfaces, one red and one green, with side-by-side outlines on the
// same plane: each colour shows inside its own outline only (numpy's
// projection of the rectangles), nothing elsewhere.
TEST_F(WaterReflection, TwoSurfacesDrawInsideTheirOwnOutlinesOnly) {
    Look(4.0, 20.0);
    const double rects[2][4] = {{-6.0, -0.5, -12.0, 2.0}, {0.5, 6.0, -12.0, 2.0}};
    const Vector3f colours[2] = {{0.8f, 0.1f, 0.1f}, {0.1f, 0.8f, 0.1f}};
    WaterEditor editors[2];
    SceneWater water;
    for (int k = 0; k < 2; ++k) {
        editors[k].flatWave = 1;
        editors[k].deepWaterColor = EffectParam::MakeColour(colours[k]);
        editors[k].shallowWaterColor = EffectParam::MakeColour(colours[k]);
        render::PartRenderData* outline =
            Place(Rectangle(rects[k][0], rects[k][1], rects[k][2], rects[k][3], 0.0));
        outline->mask = 1;
        WaterPart entry;
        entry.part = outline;
        entry.surface = new WaterSurface(&editors[k]);
        entry.world.SetScaledIdentity(1.0);
        ASSERT_GE(water.parts.Add(entry), 0);
    }
    WaterRenderer renderer;
    renderer.normalMap = &normalMap_;
    ASSERT_EQ(renderer.Prepare(device, view, water), 2);
    EXPECT_EQ(water.parts[0].surface->stencil, 1);
    EXPECT_EQ(water.parts[1].surface->stencil, 2);

    d->BeginScene();
    d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer | gpu::kClearStencil, kBackground,
             1.0f, 0);
    renderer.RenderReflections(device, view, water);
    renderer.Draw(device, view, water);
    d->EndScene();
    const std::vector<uint32_t> pixels = ReadBack();
    ASSERT_EQ(pixels.size(), size_t(width) * height);

    // Each rectangle's two triangles in pixels.
    std::vector<uint8_t> want[2];
    for (int k = 0; k < 2; ++k) {
        std::vector<float> triangles;
        const double x[4] = {rects[k][0], rects[k][1], rects[k][0], rects[k][1]};
        const double z[4] = {rects[k][2], rects[k][2], rects[k][3], rects[k][3]};
        for (const int corner : {0, 1, 3, 0, 3, 2}) {
            const render::FloatPoint p = camera.ProjectToScreen({x[corner], 0.0, z[corner]});
            triangles.push_back(p.x);
            triangles.push_back(p.y);
        }
        want[k] = effects_test::NumpyCoverage(triangles, width, height);
        ASSERT_EQ(want[k].size(), pixels.size());
    }
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // Red pixels for the first, green for the second.
        std::vector<uint8_t> got(pixels.size());
        for (size_t i = 0; i < pixels.size(); ++i) {
            const int r = int(pixels[i] >> 16 & 0xFF), g = int(pixels[i] >> 8 & 0xFF);
            got[i] = k == 0 ? r > 2 * g + 40 : g > 2 * r + 40;
        }
        const effects_test::CoverageComparison cmp =
            effects_test::CompareCoverage(want[k], got, width, height);
        EXPECT_GT(cmp.covered, size_t(width) * height / 20);
        EXPECT_EQ(cmp.mismatched, 0u) << "of " << cmp.compared;
    }
}

// The water seen from below (its grid built for a camera under the plane)
// covers the pixels whose rays go up to meet the plane, as from above.
TEST_F(WaterReflection, WaterSeenFromBelowCoversThePixelsWhoseRaysMeetItsPlane) {
    // The far plane far out: where it cuts the plane the grid's edge
    // follows its own projector, not the pixel rays.
    Look(-3.0, -15.0);
    camera.farDistance = 1000.0f;
    camera.UpdateProjection();
    camera.UpdateMatrices();
    render::PartRenderData* outline = Place(Rectangle(-1000.0, 1000.0, -1000.0, 10.0, 0.0));
    outline->mask = 1;
    WaterEditor editor;
    editor.flatWave = 1;
    editor.deepWaterColor = EffectParam::MakeColour({0.9f, 0.2f, 0.1f});
    editor.shallowWaterColor = EffectParam::MakeColour({0.9f, 0.2f, 0.1f});
    SceneWater water;
    WaterPart entry;
    entry.part = outline;
    entry.surface = new WaterSurface(&editor);
    entry.world.SetScaledIdentity(1.0);
    ASSERT_GE(water.parts.Add(entry), 0);
    WaterRenderer renderer;
    renderer.normalMap = &normalMap_;
    ASSERT_EQ(renderer.Prepare(device, view, water), 1);

    d->BeginScene();
    d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer | gpu::kClearStencil, kBackground,
             1.0f, 0);
    renderer.Draw(device, view, water);
    d->EndScene();
    const std::vector<uint32_t> pixels = ReadBack();
    const std::vector<uint8_t> got = effects_test::DrawnMask(pixels, kBackground);
    const std::vector<uint8_t> want = PlaneHits(0.0, width, height);
    ASSERT_EQ(want.size(), pixels.size());
    const effects_test::CoverageComparison cmp =
        effects_test::CompareCoverage(want, got, width, height);
    EXPECT_GT(cmp.covered, size_t(width) * height / 8);
    EXPECT_EQ(cmp.mismatched, 0u) << "of " << cmp.compared;
}

}  // namespace
