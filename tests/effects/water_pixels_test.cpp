// A flat water surface on the headless device: the projected grid drawn
// through the water programs covers exactly the pixels whose ray meets the
// water plane within the view (numpy's ray-plane hit per pixel centre),
// with the camera above the water and at its level.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/support/coverage_raster.h"
#include "effects/support/effect_device_fixture.h"
#include "effects/support/water_camera.h"
#include "effects/water_surface.h"
#include "platform/gpu/gpu.h"
#include "render/image_package.h"
#include "render/texture_handle.h"
#include "support/python_reference.h"

using namespace effects;
namespace gpu = platform::gpu;

namespace {

constexpr uint32_t kBackground = 0xFF305070u;
constexpr uint32_t kFlatNormal = 0xFF8080FFu;

// 1 where the ray through the pixel centre meets y = level in front of the
// eye within the far distance.
constexpr const char* kRayPlaneScript = R"PY(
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
d = view @ axes          # camera-space direction to world
with np.errstate(divide='ignore', invalid='ignore'):
    t = (level - eye[1]) / d[..., 1]
# the hit's depth along the view axis
zdepth = t * -view[..., 2]
hit = np.isfinite(t) & (t > 0) & (zdepth >= near) & (zdepth <= far)
sys.stdout.write(np.packbits(hit.reshape(-1)).tobytes().hex())
)PY";

class WaterPixels : public ::testing::Test, public effects_test::EffectDeviceFixture {
protected:
    void SetUp() override {
        if (!PythonAvailable()) GTEST_SKIP() << "no Python";
        ASSERT_TRUE(StartDevice());
        bump_ = gpu_test::MakeSolidTexture(d, 2, 2, kFlatNormal);
        ASSERT_NE(bump_, nullptr);
        handle_.texture = bump_;
        normalMap_.handle = &handle_;
        editor_.flatWave = 1;
        editor_.deepWaterColor = EffectParam::MakeColour({0.9f, 0.2f, 0.1f});
        editor_.shallowWaterColor = EffectParam::MakeColour({0.9f, 0.2f, 0.1f});
    }
    void TearDown() override {
        if (bump_ != nullptr) bump_->Release();
    }

    void Look(double y, double pitchDegrees) { effects_test::LookAlongZ(camera, y, pitchDegrees); }

    std::vector<uint8_t> Expected(double level) {
        std::vector<std::string> args = effects_test::CameraArguments(camera, width, height);
        args.insert(args.end(), {std::to_string(level), std::to_string(camera.nearDistance),
                                 std::to_string(camera.farDistance)});
        bool ok = false;
        const std::string hex = RunPython(kRayPlaneScript, args, &ok);
        if (!ok) return {};
        return effects_test::UnpackMask(hex, size_t(width) * height);
    }

    gpu::Texture* bump_ = nullptr;
    render::TextureHandle handle_;
    render::imagePackage::ImageRecord normalMap_;
    WaterEditor editor_;
};

TEST_F(WaterPixels, FlatWaterCoversThePixelsWhoseRaysMeetItsPlane) {
    struct Case {
        const char* name;
        double eyeHeight;
        double pitch;
    };
    // At the level the plane is seen edge on: no ray meets it in front of
    // the eye, and the grid (which still builds) may only touch the
    // horizon's row.
    const Case cases[] = {{"above", 4.0, 20.0}, {"at the level", 0.0, 10.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Look(c.eyeHeight, c.pitch);
        auto surface = std::make_unique<WaterSurface>(&editor_);
        surface->CreateDeviceResources(device);
        ASSERT_NE(surface->vertexBuffer, nullptr);
        ASSERT_TRUE(surface->Update(camera, 0.0));
        ASSERT_TRUE(surface->UploadVertices());
        d->BeginScene();
        Fill(kBackground);
        surface->Draw(device, view, camera, &normalMap_);
        d->EndScene();
        const std::vector<uint32_t> pixels = ReadBack();
        const std::vector<uint8_t> want = Expected(0.0);
        ASSERT_EQ(want.size(), pixels.size());
        const std::vector<uint8_t> got = effects_test::DrawnMask(pixels, kBackground);
        const effects_test::CoverageComparison cmp =
            effects_test::CompareCoverage(want, got, width, height);
        if (c.eyeHeight > 0.0) {
            EXPECT_GT(cmp.covered, size_t(width) * height / 8);
            EXPECT_EQ(cmp.mismatched, 0u) << "of " << cmp.compared;
        } else {
            EXPECT_EQ(cmp.covered, 0u);
            EXPECT_LE(cmp.mismatched, size_t(width)) << "of " << cmp.compared;
        }
    }
}

}  // namespace
