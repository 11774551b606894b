// Batches, screen quads and debug shapes drawn by the headless device and
// read back as pixels.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "render/camera.h"
#include "render/debug_draw.h"
#include "render/draw_batch.h"
#include "render/render_device_test_support.h"
#include "render/screen_quad.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

constexpr uint32_t kBlack = 0xFF000000u;
constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kBlue = 0xFF0000FFu;

// Draws through the headless device and compares single pixels. The camera's screen rectangle
// covers the whole back buffer, so the points it projects can be used directly as pixel
// coordinates.
class BatchPixels : public ::testing::Test, public render_test::DeviceFixture {
protected:
    // The order matters: the display must be ready and the device restored before the device
    // pointer and the back buffer size are read. A failed assertion ends the setup, and the test
    // body is then skipped.
    void SetUp() override {
        Start();
        ASSERT_EQ(device.InitDisplay(), render::dx9::kInitReady);
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
        width = device.backBuffer.width;
        height = device.backBuffer.height;
        camera.screenRect = {0.0f, 0.0f, float(width), float(height)};
    }

    // Untextured, unlit drawing of the vertex colour, no depth test.
    void FlatStates() {
        d->SetRenderState(gpu::RenderState::Lighting, 0);
        d->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
        d->SetRenderState(gpu::RenderState::ZEnable, 0);
        d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
        d->SetTexture(0, nullptr);
        // SelectArg1 passes its first argument through unchanged, so with the diffuse argument set
        // below a drawn pixel has exactly the vertex colour and can be compared for equality.
        for (auto op : {gpu::TextureStageState::ColorOp, gpu::TextureStageState::AlphaOp}) {
            d->SetTextureStageState(0, op, uint32_t(gpu::TextureOp::SelectArg1));
        }
        d->SetTextureStageState(0, gpu::TextureStageState::ColorArg1, gpu::kTaDiffuse);
        d->SetTextureStageState(0, gpu::TextureStageState::AlphaArg1, gpu::kTaDiffuse);
        // Disabling stage 1 ends the chain of stages, so nothing is mixed in after stage 0.
        d->SetTextureStageState(1, gpu::TextureStageState::ColorOp,
                                uint32_t(gpu::TextureOp::Disable));
        // With both shaders null the fixed-function stages set up above decide the colour.
        d->SetVertexShader(nullptr);
        d->SetPixelShader(nullptr);
    }

    // Copies the back buffer into a system memory surface of the same size and format, since
    // GetRenderTargetData needs a matching target, and reads the pixels from there. On failure it
    // returns an empty vector, so callers assert the size before indexing. Both surfaces hold a
    // reference and are released on the way out.
    std::vector<uint32_t> ReadBack() {
        std::vector<uint32_t> pixels;
        gpu::Surface* back = nullptr;
        gpu::Surface* copy = nullptr;
        d->GetBackBuffer(0, 0, &back);
        if (back == nullptr) return pixels;
        gpu::SurfaceDesc desc;
        back->GetDesc(&desc);
        d->CreateOffscreenPlainSurface(width, height, desc.format, gpu::Pool::SystemMem, &copy);
        if (back != nullptr && copy != nullptr &&
            gpu::Succeeded(d->GetRenderTargetData(back, copy))) {
            gpu::LockedRect locked;
            if (gpu::Succeeded(copy->LockRect(&locked, nullptr, gpu::kLockReadOnly))) {
                pixels.resize(size_t(width) * height);
                // Rows are copied one at a time because the locked pitch may be larger than width
                // * 4. Four bytes per pixel are assumed.
                for (uint32_t y = 0; y < height; ++y) {
                    std::memcpy(&pixels[size_t(y) * width],
                                static_cast<uint8_t*>(locked.bits) + size_t(y) * locked.pitch,
                                width * 4);
                }
                copy->UnlockRect();
            }
        }
        if (copy != nullptr) copy->Release();
        if (back != nullptr) back->Release();
        for (uint32_t& p : pixels) p |= 0xFF000000u;  // the back buffer has no alpha
        return pixels;
    }

    // Does no range check; the size assertion after ReadBack has to come first.
    uint32_t At(const std::vector<uint32_t>& pixels, int x, int y) const {
        return pixels[size_t(y) * width + x];
    }

    gpu::Device* d = nullptr;
    uint32_t width = 0, height = 0;
    render::Camera camera;
};

TEST_F(BatchPixels, QuadsAndShapesLandWhereTheCameraPutsThem) {
    render::DrawBatch& batch = device.batches[0];
    d->BeginScene();
    d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, kBlack, 1.0f, 0);
    FlatStates();

    // A pixel-space quad over columns 100..299 and rows 50..149.
    camera.ApplyScreenTransforms(*d);
    // Corners run top left, bottom left, bottom right, top right. The covered area is half open:
    // column 299 and row 149 are filled, column 300 and row 150 are not.
    const float xs[4] = {100, 100, 300, 300}, ys[4] = {50, 150, 150, 50};
    batch.primitiveType = gpu::PrimitiveType::TriangleList;
    ASSERT_NE(render::ScreenQuad::Add(device, xs, ys, kRed), nullptr);
    // Vertices are drawn with the transforms in force at the flush, so the quad must go out before
    // the 3D transforms replace the pixel-space ones.
    batch.Flush();

    // A camera-facing disc and a box outline in 3D.
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    pose.translation = {0.0, 0.0, 10.0};
    camera.pose.Set(pose);
    // A height of 1 at distance 1 and a width in the screen's proportion give the same number of
    // pixels per unit in both directions. The projection is updated after these values are set and
    // before it is applied.
    camera.unitHeight = 1.0f;
    camera.unitWidth = float(width) / float(height);
    camera.nearDistance = 0.5f;
    camera.farDistance = 100.0f;
    camera.UpdateProjection();
    camera.ApplyTransforms(*d);
    const Vector3f discCentre = {1.0f, -1.0f, 0.0f};
    render::DebugDraw::CameraDisc(batch, camera, discCentre, 0.5f, kGreen);
    // The pending triangles must be drawn before the type changes, or their vertices would be
    // taken as line ends.
    batch.Flush();
    batch.primitiveType = gpu::PrimitiveType::LineList;
    render::DebugDraw::AxisBox(batch, {-3.0f, 1.0f, -1.0f}, {-1.0f, 2.0f, 1.0f}, kBlue);
    batch.Flush();
    batch.primitiveType = gpu::PrimitiveType::TriangleList;
    d->EndScene();

    const std::vector<uint32_t> pixels = ReadBack();
    ASSERT_EQ(pixels.size(), size_t(width) * height);
    EXPECT_EQ(At(pixels, 200, 100), kRed);
    EXPECT_EQ(At(pixels, 100, 50), kRed);
    EXPECT_EQ(At(pixels, 299, 149), kRed);
    EXPECT_EQ(At(pixels, 99, 100), kBlack);
    EXPECT_EQ(At(pixels, 300, 100), kBlack);
    EXPECT_EQ(At(pixels, 200, 49), kBlack);
    EXPECT_EQ(At(pixels, 200, 150), kBlack);

    // The disc covers its projected radius: 0.5 at distance sqrt 102 with 720
    // pixels per unit at distance 1.
    const FloatPoint c = camera.ProjectToScreen({1.0, -1.0, 0.0});
    // The disc centre is (1, -1, -10) from the camera, so its distance is sqrt(1 + 1 + 100), about
    // 10.1, and the radius comes to about 35.6 pixels. The samples at 0.8 of the radius stay
    // inside the polygon that approximates the circle, and the 3 extra pixels clear its rim.
    const float radius = camera.ScreenScale({1.0, -1.0, 0.0}, 0.5f);
    EXPECT_NEAR(radius, 0.5 * 720.0 / std::sqrt(102.0), 1e-3);
    EXPECT_EQ(At(pixels, int(c.x), int(c.y)), kGreen);
    EXPECT_EQ(At(pixels, int(c.x + radius * 0.8f), int(c.y)), kGreen);
    EXPECT_EQ(At(pixels, int(c.x), int(c.y - radius * 0.8f)), kGreen);
    EXPECT_EQ(At(pixels, int(c.x + radius + 3.0f), int(c.y)), kBlack);
    EXPECT_EQ(At(pixels, int(c.x), int(c.y + radius + 3.0f)), kBlack);

    // The box's front face outline: some blue on its top edge, none inside.
    const FloatPoint topLeft = camera.ProjectToScreen({-3.0, 2.0, 1.0});
    const FloatPoint bottomRight = camera.ProjectToScreen({-1.0, 1.0, 1.0});
    int blueOnEdge = 0;
    // Two columns are skipped at each end to keep the vertical edges out of the count. Three rows
    // are examined because rounding may put the line one row up or down.
    for (int x = int(topLeft.x) + 2; x < int(bottomRight.x) - 2; ++x) {
        for (int dy = -1; dy <= 1; ++dy) blueOnEdge += At(pixels, x, int(topLeft.y) + dy) == kBlue;
    }
    EXPECT_GT(blueOnEdge, int(bottomRight.x - topLeft.x) / 2);
    const int midX = int((topLeft.x + bottomRight.x) / 2),
              midY = int((topLeft.y + bottomRight.y) / 2);
    // The back face's edges are drawn too, as there is no depth test, but they miss this point: at
    // 720 pixels per unit it is 120 pixels above the screen centre and the back top edge about
    // 131.
    EXPECT_EQ(At(pixels, midX, midY), kBlack);
}

// The first batch's second coordinate pair reaches the stages: a stage
// reading its texture through pair 1 sees the texel the second pair names,
// not the first pair's.
TEST_F(BatchPixels, SecondCoordinatePairReachesTheStages) {
    // Each outcome has its own colour: green means the second pair was used, red the first pair,
    // and blue the vertex colour without the texture.
    gpu::Texture* texture = nullptr;
    ASSERT_EQ(d->CreateTexture(2, 1, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed, &texture),
              gpu::kOk);
    gpu::LockedRect locked;
    ASSERT_EQ(texture->LockRect(0, &locked, nullptr, 0), gpu::kOk);
    const uint32_t texels[2] = {kRed, kGreen};
    // The texture has a single row, so the copy needs no pitch.
    std::memcpy(locked.bits, texels, sizeof texels);
    texture->UnlockRect(0);

    d->BeginScene();
    d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, kBlack, 1.0f, 0);
    FlatStates();
    // Binding comes after FlatStates, which clears the texture and selects the vertex colour.
    // Point filtering below keeps the two texels from blending.
    d->SetTexture(0, texture);
    for (auto filter : {gpu::SamplerState::MinFilter, gpu::SamplerState::MagFilter})
        d->SetSamplerState(0, filter, uint32_t(gpu::TextureFilter::Point));
    d->SetSamplerState(0, gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
    d->SetTextureStageState(0, gpu::TextureStageState::ColorArg1, gpu::kTaTexture);
    d->SetTextureStageState(0, gpu::TextureStageState::TexCoordIndex, 1);
    camera.ApplyScreenTransforms(*d);
    const float xs[4] = {100, 100, 300, 300}, ys[4] = {50, 150, 150, 50};
    render::DrawBatch& batch = device.batches[0];
    batch.primitiveType = gpu::PrimitiveType::TriangleList;
    render::BatchVertex* quad = render::ScreenQuad::Add(device, xs, ys, kBlue);
    ASSERT_NE(quad, nullptr);
    // The returned pointer leads into the batch's own vertices, so coordinates can be changed
    // until the flush. All six get the same values, and 0.25 and 0.75 are the centres of the two
    // texels, which makes the quad one flat colour.
    for (int i = 0; i < 6; ++i) {
        quad[i].u = quad[i].v = 0.25f;  // the red texel
        quad[i].u2 = 0.75f;             // the green one
        quad[i].v2 = 0.5f;
    }
    batch.Flush();
    d->EndScene();
    // The stage goes back to pair 0 and the texture is unbound before its reference is dropped.
    d->SetTextureStageState(0, gpu::TextureStageState::TexCoordIndex, 0);
    d->SetTexture(0, nullptr);
    texture->Release();

    const std::vector<uint32_t> pixels = ReadBack();
    ASSERT_EQ(pixels.size(), size_t(width) * height);
    EXPECT_EQ(At(pixels, 200, 100), kGreen);
    EXPECT_EQ(At(pixels, 99, 100), kBlack);
}

}  // namespace
