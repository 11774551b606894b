// The distortion composite drawn by the headless device with the demo
// shader package.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "render/image_buffer.h"
#include "render/render_device_test_support.h"
#include "render/render_targets.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

constexpr uint32_t kStripes[4] = {0xFFC02010u, 0xFF20C010u, 0xFF1020C0u, 0xFFF0F0F0u};

class DistortionComposite : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        ASSERT_NE(device.shaderPackage, nullptr);
        Start();
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
        width = int32_t(device.backBuffer.width);
        height = int32_t(device.backBuffer.height);
        set.Create(device);
        ASSERT_NE(set.map.texture, nullptr);
    }
    void TearDown() override { set.Release(); }

    // Four vertical stripes across the back buffer.
    void FillStripes() {
        gpu::Surface* back = nullptr;
        ASSERT_TRUE(gpu::Succeeded(d->GetBackBuffer(0, 0, &back)));
        for (int32_t i = 0; i < 4; ++i) {
            const gpu::Rect r = {width * i / 4, 0, width * (i + 1) / 4, height};
            d->ColorFill(back, &r, kStripes[i]);
        }
        back->Release();
    }

    uint32_t At(const ImageBuffer& image, int x, int y) {
        uint32_t v;
        std::memcpy(&v, image.Pixel(x, y), 4);
        return v | 0xFF000000u;
    }

    gpu::Device* d = nullptr;
    int32_t width = 0, height = 0;
    render::RenderTargetSet set;
};

TEST_F(DistortionComposite, ViewIsDrawnBackFromItsCopyThroughANeutralMap) {
    FillStripes();
    d->BeginScene();
    const render::ViewRect view = {0, 0, width, height};
    set.BeginView(device, view);
    ASSERT_TRUE(set.Apply(device, view, 0.0f));
    d->EndScene();
    EXPECT_EQ(set.drawn, 0);
    ImageBuffer image;
    image.Init();
    ASSERT_TRUE(render::ReadBackBuffer(device, &image));
    // A neutral map moves nothing: the middle of every stripe keeps its
    // colour (the copy went through the half-size target, so only flat
    // areas are exact).
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(At(image, width * i / 4 + width / 8, height / 2), kStripes[i]);
    }
    image.Free();
    // Textures are unbound and the composite's states are left behind.
    uint32_t value = 0;
    d->GetRenderState(gpu::RenderState::AlphaTestEnable, &value);
    EXPECT_EQ(value, 0u);
    d->GetRenderState(gpu::RenderState::ZWriteEnable, &value);
    EXPECT_EQ(value, 0u);
}

// The view covers the left half: its copy fills the half-size target and
// the quad reads it through the view's share of the map, so the first
// stripe covers the whole target.
TEST_F(DistortionComposite, TextureCoordinatesAreTheViewsShareOfTheMap) {
    FillStripes();
    d->BeginScene();
    const render::ViewRect view = {0, 0, width / 2, height};
    set.BeginView(device, view);
    ASSERT_TRUE(set.Apply(device, view, 0.0f));
    d->EndScene();
    ImageBuffer image;
    image.Init();
    ASSERT_TRUE(render::ReadBackBuffer(device, &image));
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(At(image, width * i / 4 + width / 8, height / 2), kStripes[0]);
    }
    image.Free();
}

// A map pushing every pixel fully to the right reads the frame the view's
// blur extent further on: 40 pixels of a 1280-pixel-wide frame.
TEST_F(DistortionComposite, FullDisplacementMovesByTheBlurExtent) {
    FillStripes();
    d->BeginScene();
    const render::ViewRect view = {0, 0, width, height};
    set.BeginView(device, view);
    const gpu::Rect all = {0, 0, width, height};
    ASSERT_EQ(d->ColorFill(set.map.surface, &all, 0xFFFF8080u), gpu::kOk);
    const float extent = 40.0f;
    ASSERT_TRUE(set.Apply(device, view, extent));
    d->EndScene();
    ImageBuffer image;
    image.Init();
    ASSERT_TRUE(render::ReadBackBuffer(device, &image));
    const int32_t shift = int32_t(extent * float(width) / 1280.0f);
    const int32_t boundary = width / 4;
    EXPECT_EQ(At(image, boundary - shift / 2, height / 2), kStripes[1]);
    EXPECT_EQ(At(image, boundary - shift * 3 / 2, height / 2), kStripes[0]);
    EXPECT_EQ(At(image, 2 * boundary - shift / 2, height / 2), kStripes[2]);
    image.Free();
}

TEST_F(DistortionComposite, NothingWithoutAView) {
    FillStripes();
    EXPECT_FALSE(set.Apply(device, {0, 0, width, height}, 0.0f));
    ImageBuffer image;
    image.Init();
    ASSERT_TRUE(render::ReadBackBuffer(device, &image));
    EXPECT_EQ(At(image, width - 1, 0), kStripes[3]);
    image.Free();
}

}  // namespace
