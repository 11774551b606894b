// The device's default-pool targets, the distortion map and post chain, the
// default states, the gamma ramp and copies of the back buffer.
#include "render/render_targets.h"
#include "render/scene_resources.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/gamma_ramp.h"
#include "render/image_buffer.h"
#include "render/render_device_test_support.h"
#include "support/recording_device.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

// Records every creation with its size, format and samples.
class CreationDevice : public render_test::RecordingDevice {
public:
    std::vector<std::string> created;
    gpu::GammaRamp ramp = {};
    uint32_t rampFlags = 0;

    // Writes one creation as text: an 800x600 target in format 21 with 4 samples becomes "rt
    // 800x600 21 ms4". With 0 samples the last part is left out.
    void Add(const char* kind, uint32_t w, uint32_t h, gpu::Format f, uint32_t samples) {
        created.push_back(std::string(kind) + " " + std::to_string(w) + "x" + std::to_string(h) +
                          " " + std::to_string(uint32_t(f)) +
                          (samples != 0 ? " ms" + std::to_string(samples) : ""));
    }
    // Reports success but leaves the output pointer unwritten, so these tests can judge only the
    // log. The three checks hold for every texture created through this device: one level,
    // render-target usage, default pool.
    gpu::Result CreateTexture(uint32_t w, uint32_t h, uint32_t levels, uint32_t usage,
                              gpu::Format f, gpu::Pool pool, gpu::Texture**) override {
        EXPECT_EQ(levels, 1u);
        EXPECT_EQ(usage, gpu::kUsageRenderTarget);
        EXPECT_EQ(pool, gpu::Pool::Default);
        Add("tex", w, h, f, 0);
        return gpu::kOk;
    }
    gpu::Result CreateRenderTarget(uint32_t w, uint32_t h, gpu::Format f, gpu::MultisampleType m,
                                   uint32_t, bool, gpu::Surface**) override {
        Add("rt", w, h, f, uint32_t(m));
        return gpu::kOk;
    }
    gpu::Result CreateDepthStencilSurface(uint32_t w, uint32_t h, gpu::Format f,
                                          gpu::MultisampleType m, uint32_t, bool,
                                          gpu::Surface**) override {
        Add("depth", w, h, f, uint32_t(m));
        return gpu::kOk;
    }
    // There is no back buffer here: the surface is set to null and the call fails, so code that
    // asks for one has to go on without it.
    gpu::Result GetBackBuffer(uint32_t, uint32_t, gpu::Surface** s) override {
        *s = nullptr;
        return gpu::kErrInvalidCall;
    }
    void SetGammaRamp(uint32_t, uint32_t flags, const gpu::GammaRamp* r) override {
        // Copied by value, because the caller's ramp need not outlive the call and the test
        // compares it afterwards.
        ramp = *r;
        rampFlags = flags;
    }
};

TEST(RenderTargets, DefaultPoolTargetsAreCreatedInTheirOrder) {
    for (const int antialiasing : {0, 4}) {
        CreationDevice fake;
        render::dx9::Device device;
        device.device = &fake;
        device.backBuffer.width = 800;
        device.backBuffer.height = 600;
        device.currentMode.antialiasing = antialiasing;
        device.CreateTargets();
        std::vector<std::string> expected;
        // The multisampled pair exists only with antialiasing on, and then comes before everything
        // else.
        if (antialiasing != 0) expected = {"rt 800x600 21 ms4", "depth 800x600 75 ms4"};
        expected.push_back("tex 800x600 21");
        for (int i = 0; i < 6; ++i) expected.push_back("tex 1024x1024 21");
        for (const char* s : {"depth 1024x1024 77", "tex 800x600 21", "tex 800x600 21",
                              "tex 512x512 21", "tex 512x512 21", "tex 256x256 21"})
            expected.push_back(s);
        // The lists are compared whole, so a missing, extra or reordered creation fails just as a
        // wrong size, format or sample count does.
        EXPECT_EQ(fake.created, expected) << "antialiasing " << antialiasing;

        // Post chain: 0, 1, 2, 10 and 11 at the size of 2, then 3..9.
        fake.created.clear();
        render::PostChain chain;
        chain.Create(device);
        // Read in that order, the fifth entry, "depth 64x64 77", is target 11 and the sixth, "rt
        // 16x16 114", is target 3. These two are created as plain surfaces, the others as
        // textures.
        EXPECT_EQ(fake.created,
                  (std::vector<std::string>{"tex 800x600 21", "tex 256x256 21", "tex 64x64 21",
                                            "tex 64x64 21", "depth 64x64 77", "rt 16x16 114",
                                            "tex 256x256 21", "tex 256x256 21", "tex 128x128 21",
                                            "tex 64x64 21", "tex 128x128 21", "tex 64x64 21"}));
        fake.created.clear();
        render::HalfSizeTarget half;
        half.Create(device);
        // Half of 800x600 along each side.
        EXPECT_EQ(fake.created, (std::vector<std::string>{"tex 400x300 21"}));
        // The fake is a local of this loop, so the device lets go of it before its own destructor
        // runs.
        device.device = nullptr;
    }
}

TEST(RenderTargets, StatesAndGammaRamp) {
    CreationDevice fake;
    render::SetDefaultStates(&fake);
    using RS = gpu::RenderState;
    EXPECT_EQ(fake.RenderStateValue(RS::FillMode), int64_t(gpu::Fill::Solid));
    EXPECT_EQ(fake.RenderStateValue(RS::CullMode), int64_t(gpu::Cull::Cw));
    EXPECT_EQ(fake.RenderStateValue(RS::DitherEnable), 1);
    EXPECT_EQ(fake.RenderStateValue(RS::ZWriteEnable), 1);
    EXPECT_EQ(fake.RenderStateValue(RS::Lighting), 0);
    EXPECT_EQ(fake.RenderStateValue(RS::AlphaBlendEnable), 0);
    EXPECT_EQ(fake.RenderStateValue(RS::AlphaTestEnable), 0);
    // Must stop the test on failure, since the next line reads element 0.
    ASSERT_EQ(fake.samplerStates.size(), 2u);
    EXPECT_EQ(fake.samplerStates[0].value, uint32_t(gpu::TextureAddress::Wrap));

    render::dx9::Device device;
    device.device = &fake;
    render::DisplaySetup setup;
    setup.brightness = 1.0f;
    render::AppWindowRecord record;
    // SetGammaRamp is given only the device, so the brightness has to be reachable through the
    // window record and its setup before the call.
    record.setup = &setup;
    device.window = &record;
    render::SetGammaRamp(device);
    gpu::GammaRamp expected;
    render::BuildGammaRamp(1.0f, expected);
    // The comparison covers the whole structure and expected is not initialised here, so
    // BuildGammaRamp has to write every entry.
    EXPECT_EQ(std::memcmp(&fake.ramp, &expected, sizeof(expected)), 0);
    EXPECT_EQ(fake.rampFlags, render::kGammaCalibrate);
    // A linear ramp would hold 128 * 65535 / 255 = 32896 at entry 128.
    EXPECT_GT(fake.ramp.red[128], 128u * 65535 / 255);  // brighter than linear
    // The record and setup are declared after the device and so are destroyed before it. Clearing
    // both pointers keeps its destructor from reaching them.
    device.device = nullptr;
    device.window = nullptr;
}

TEST(RenderTargets, ThumbnailTakesTheCentredFourByThreeRectangle) {
    const struct {
        uint32_t w, h;
        gpu::Rect r;
    } cases[] = {{1920, 1080, {240, 0, 1680, 1080}},
                 {1024, 768, {0, 0, 1024, 768}},
                 {1280, 1024, {0, 32, 1280, 992}}};
    // A wide screen loses its sides: 1080 * 4 / 3 = 1440 columns stay, leaving (1920 - 1440) / 2 =
    // 240 on the left. A 1280x1024 screen loses rows instead: 1280 * 3 / 4 = 960 stay, with 32 cut
    // above and below.
    for (const auto& c : cases) {
        const gpu::Rect r = render::ThumbnailSourceRect(c.w, c.h);
        EXPECT_EQ(r.left, c.r.left);
        EXPECT_EQ(r.top, c.r.top);
        EXPECT_EQ(r.right, c.r.right);
        EXPECT_EQ(r.bottom, c.r.bottom);
    }
}

TEST(RenderTargets, MemorySizeCountsBytesPerTexel) {
    render::ResourcePair p;
    p.width = 256;
    p.height = 128;
    const struct {
        gpu::Format f;
        uint32_t bytes;
    } cases[] = {{gpu::Format::A8, 32768},        {render::kFormatP8, 32768},
                 {gpu::Format::Dxt5, 32768},      {gpu::Format::A8L8, 65536},
                 {gpu::Format::L16, 65536},       {gpu::Format::Dxt1, 16384},
                 {gpu::Format::A8R8G8B8, 131072}, {gpu::Format::R32F, 131072}};
    // The pair has 256 * 128 = 32768 texels. Dxt5 packs 4x4 texels into 16 bytes, one byte each,
    // and Dxt1 into 8 bytes, which gives 16384. No resource is created, so the size comes from the
    // fields alone.
    for (const auto& c : cases) {
        p.format = c.f;
        EXPECT_EQ(p.MemorySize(), c.bytes) << uint32_t(c.f);
    }
}

// The test framework builds a new object of this class for each test, so each starts with its own
// device, and the fixture's destructor resets the shared faults and clock.
class HeadlessTargets : public ::testing::Test, public render_test::DeviceFixture {};

TEST_F(HeadlessTargets, TargetsLiveWithTheDeviceAndTheBackBufferReadsBack) {
    Start();
    ASSERT_EQ(device.InitDisplay(), render::dx9::kInitReady);
    // The targets are looked at only after Start, InitDisplay and this call have run in that
    // order. A failure ends the test, because the code below uses the device and its surfaces.
    ASSERT_TRUE(device.CheckAndRestore());
    // A reference, so the checks after the loss and the restore see the device's current pointers.
    render::DeviceTargets& t = device.targets;
    EXPECT_NE(t.sceneColor.surface, nullptr);
    EXPECT_EQ(t.sceneColor.width, device.backBuffer.width);
    EXPECT_EQ(t.sceneColor.format, gpu::Format::A8R8G8B8);
    for (const render::ResourcePair& p : t.shadowMaps) EXPECT_NE(p.texture, nullptr);
    EXPECT_NE(t.shadowDepth.surface, nullptr);
    EXPECT_NE(t.small256.surface, nullptr);
    EXPECT_EQ(t.multisampleColor.surface, nullptr);  // antialiasing off
    // Compares addresses: the football target is the third scene colour target under another name,
    // not a surface of its own.
    EXPECT_EQ(&t.FootballTarget(), &t.sceneColor3);

    // A cleared target and the back buffer come back as images.
    gpu::Device* d = device.GetDevice();
    // Right and bottom are exclusive, so the fill covers columns 10 to 73 and rows 20 to 51.
    // Below, (73, 51) is its last pixel and (74, 51) already shows the outer colour.
    const gpu::Rect inner = {10, 20, 74, 52};
    ASSERT_TRUE(gpu::Succeeded(d->ColorFill(t.small256.surface, nullptr, 0xFF102030u)));
    ASSERT_TRUE(gpu::Succeeded(d->ColorFill(t.small256.surface, &inner, 0xFFC08040u)));
    ImageBuffer image;
    image.Init();
    ASSERT_TRUE(render::ReadPairToImage(device, t.small256, &image));
    ASSERT_EQ(image.width, 256);
    ASSERT_EQ(image.pixelBytes, 4);
    // Captures image by reference, so it reads whatever the latest read-back left there. It copies
    // four bytes, which relies on the pixel size checked just above.
    auto at = [&](int x, int y) {
        uint32_t v;
        std::memcpy(&v, image.Pixel(x, y), 4);
        return v;
    };
    EXPECT_EQ(at(0, 0), 0xFF102030u);
    EXPECT_EQ(at(10, 20), 0xFFC08040u);
    EXPECT_EQ(at(73, 51), 0xFFC08040u);
    EXPECT_EQ(at(74, 51), 0xFF102030u);
    image.Free();

    render::RenderTargetSet set;
    set.Create(device);
    ASSERT_NE(set.map.surface, nullptr);
    EXPECT_EQ(set.resolve.surface, nullptr);
    // Apply succeeds once per BeginView: it is refused before the view has begun, accepted after
    // it, and refused again until another BeginView.
    EXPECT_FALSE(set.Apply(device, {0, 0, 8, 8}, 0.0f));
    set.BeginView(device, {0, 0, 8, 8});
    EXPECT_TRUE(set.Apply(device, {0, 0, 8, 8}, 0.0f));
    EXPECT_FALSE(set.Apply(device, {0, 0, 8, 8}, 0.0f));
    ASSERT_TRUE(render::ReadPairToImage(device, set.map, &image));
    // Nothing was drawn between BeginView and Apply, so the last pixel of the 8x8 view still holds
    // the fill colour. The mask leaves alpha out of the comparison.
    EXPECT_EQ(at(7, 7) & 0xFFFFFFu, render::kDistortionFill);
    image.Free();
    // This set is separate from the device's own targets, so it is released by hand before the
    // loss forced below, where the leak count must be 0.
    set.Release();

    d->Clear(0, nullptr, gpu::kClearTarget, 0xFF336699u, 1.0f, 0);
    ASSERT_TRUE(render::ReadBackBuffer(device, &image));
    EXPECT_EQ(uint32_t(image.width), device.backBuffer.width);
    EXPECT_EQ(at(5, 5) & 0xFFFFFFu, 0x336699u);
    image.Free();
    ASSERT_TRUE(render::CaptureThumbnail(device, &image));
    EXPECT_EQ(image.width, render::kThumbnailWidth);
    EXPECT_EQ(image.height, render::kThumbnailHeight);
    // The whole back buffer has one colour, so neither cropping nor scaling can change the pixel
    // sampled here.
    EXPECT_EQ(at(256, 192) & 0xFFFFFFu, 0x336699u);
    image.Free();

    // Lost: every target goes with the default pool, and comes back.
    gpu::TestFaults().deviceLost = true;
    EXPECT_FALSE(device.CheckAndRestore());
    EXPECT_EQ(t.sceneColor.surface, nullptr);
    EXPECT_EQ(t.shadowMaps[5].texture, nullptr);
    EXPECT_EQ(t.shadowDepth.surface, nullptr);
    EXPECT_EQ(gpu::LastLeakCount(), 0u);
    gpu::TestFaults().deviceLost = false;
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_NE(t.sceneColor.surface, nullptr);
    EXPECT_NE(t.half512B.surface, nullptr);
}

}  // namespace

namespace {

// Takes the scene's own resources through the same loss and restore. The test never recreates them
// itself, so CheckAndRestore alone must bring them back.
TEST_F(HeadlessTargets, SceneResourcesFollowTheDevice) {
    Start();
    ASSERT_EQ(device.InitDisplay(), render::dx9::kInitReady);
    ASSERT_TRUE(device.CheckAndRestore());
    render::SceneResources* scene = render::CreateSceneResources(device);
    ASSERT_NE(scene->targetSet.map.surface, nullptr);
    // Target 3 is the one with a format of its own, logged as 114 by the recording device above.
    EXPECT_EQ(scene->postTargets.targets[3].format, gpu::Format::R32F);
    EXPECT_NE(scene->postTargets.targets[11].surface, nullptr);
    EXPECT_EQ(scene->halfSizeTarget.pair.width, device.backBuffer.width / 2);

    gpu::TestFaults().deviceLost = true;
    EXPECT_FALSE(device.CheckAndRestore());
    EXPECT_EQ(scene->postTargets.targets[0].texture, nullptr);
    EXPECT_EQ(gpu::LastLeakCount(), 0u);
    gpu::TestFaults().deviceLost = false;
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_NE(scene->postTargets.targets[0].texture, nullptr);
    EXPECT_NE(scene->halfSizeTarget.pair.surface, nullptr);

    render::ReleaseSceneResources(scene);
    // Release must also take the resources off the device's object list, since the fixture closes
    // the device only afterwards and would otherwise find deleted entries there.
    EXPECT_EQ(device.objects.count, 0);
}

}  // namespace
