/*
 * Puts a RenderDeviceLinkImpl in front of the test device and checks both ends: the fields the
 * link publishes, and the pixels, log lines and options that arrive at the device. A test hands
 * its display and detail settings to Open, which creates the device; Frame then clears and
 * presents, and Close takes the device away until the next Frame. A Frame before Open has no
 * effect, so the order of calls matters. The mapping from detail settings to render options is
 * checked twice, once as a plain table without a device and once through the link.
 */
#include "render/render_device_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gpu/shader_code.h"
#include "render_device_test_support.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "support/temp_folder.h"
#include "tool_files.h"

using namespace runtime;
using namespace render;

namespace {

using namespace render_test;
namespace gpu = platform::gpu;

class RenderDeviceLinkTest : public ::testing::Test, public DeviceFixture {
protected:
    // The first pixel and the last of the first row of the presented picture.
    void ReadPresented(uint32_t* first, uint32_t* last) {
        // The pixels come back through pointers because gtest's ASSERT macros return from the
        // function and so need a void one. After a failure the caller goes on with the values it
        // passed in, which is why callers start them at 0.
        gpu::Device* d = device.GetDevice();
        ASSERT_NE(d, nullptr);
        gpu::Surface* picture = nullptr;
        // Direct3D 9 copies the front buffer into an A8R8G8B8 surface in system memory; the size
        // is that of the 1280x720 window.
        ASSERT_EQ(d->CreateOffscreenPlainSurface(1280, 720, gpu::Format::A8R8G8B8,
                                                 gpu::Pool::SystemMem, &picture),
                  gpu::kOk);
        ASSERT_EQ(d->GetFrontBufferData(0, picture), gpu::kOk);
        gpu::LockedRect locked;
        ASSERT_EQ(picture->LockRect(&locked, nullptr, gpu::kLockReadOnly), gpu::kOk);
        // Just the first row is read, so the pitch of the locked surface does not matter; 1280
        // pixels of four bytes put the last one at index 1279.
        const auto* row = static_cast<const uint32_t*>(locked.bits);
        *first = row[0];
        *last = row[1279];
        picture->UnlockRect();
        picture->Release();
    }

    DisplaySettings display;
    DetailSettings details;
    // Base classes are built before members, so the device inherited from DeviceFixture exists
    // when the link is given it, and the link is destroyed before the device.
    render::RenderDeviceLinkImpl link{device};
};

TEST_F(RenderDeviceLinkTest, OpensTheDeviceAndClearsEveryFrame) {
    details.textureDetails = 1;
    link.Open(nullptr, &display, &details);
    EXPECT_EQ(link.created, 1);
    EXPECT_EQ(link.creationFailed, 0);
    EXPECT_EQ(link.width, 1280u);
    EXPECT_EQ(link.height, 720u);
    EXPECT_EQ(link.fullScreen, 0);
    EXPECT_EQ(link.primaryMonitor, 1);
    EXPECT_EQ(link.textureDetail, 1);
    EXPECT_EQ(device.window->setup->colorBits, 32);
    EXPECT_EQ(log.Texts().front(), "init display");

    // A different colour for each frame tells a new picture from an old one: if a frame were not
    // presented, the read would still find the colour before it.
    for (uint32_t colour : {0xFF204060u, 0xFF806040u, 0xFF102030u}) {
        link.clearColor = colour;
        link.Frame();
        uint32_t first = 0, last = 0;
        ReadPresented(&first, &last);
        EXPECT_EQ(first, colour);
        EXPECT_EQ(last, colour);
    }
    EXPECT_EQ(device.objectsLive, 1);
    EXPECT_EQ(device.details.textureDetails, 1);

    // Closed at display shut-down, made again by the next frame.
    link.Close();
    EXPECT_EQ(link.created, 0);
    EXPECT_EQ(device.GetDevice(), nullptr);
    link.clearColor = 0xFF00FF00u;
    link.Frame();
    EXPECT_EQ(link.created, 1);
    uint32_t first = 0, last = 0;
    ReadPresented(&first, &last);
    EXPECT_EQ(first, 0xFF00FF00u);
}

TEST_F(RenderDeviceLinkTest, FramesBeforeOpenDoNothingAndAStopIsReported) {
    link.Frame();
    EXPECT_EQ(device.GetDevice(), nullptr);
    // Not even the "init display" line that starts a creation has been written.
    EXPECT_TRUE(log.lines.empty());

    gpu::TestFaults().noHardware = true;
    link.Open(nullptr, &display, &details);
    EXPECT_EQ(link.created, 0);
    EXPECT_EQ(link.creationFailed, 1);
}

// Start-up keeps a component wide when narrowing would lose characters; the
// shader package is found in a data folder below such a folder.
TEST_F(RenderDeviceLinkTest, ReadsTheShaderPackageBelowAFolderWithANonAsciiName) {
    TempFolder folder;
    std::string bytes;
    ASSERT_TRUE(tools::ReadFile(DEMO_SHADER_PACKAGE, &bytes));
    // The folder name is the same three characters as in the path below, here as UTF-8 bytes and
    // there as the UTF-16 units 30C7, 30FC and 30BF.
    ASSERT_TRUE(folder.Write("\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/data/shader.x000", bytes));
    const std::u16string name = u"C:" + Wide(folder.path()) + u"\\\u30C7\u30FC\u30BF\\data";
    Path data{WTextRef(name.data(), int32_t(name.size()))};
    for (int32_t i = 0; i < data.Count(); ++i) data[i].NarrowIfLossless();
    // The last component is "data", so the one before it is the folder with the wide name. Were it
    // narrow, the rest of the test would prove nothing about wide components.
    ASSERT_TRUE(data[data.Count() - 2].isWide);
    // The data folder is global state. It is changed after the last ASSERT and put back before the
    // check, so an early return cannot leave it pointing into the temporary folder.
    const Path saved = g_projectFolders.dataFolder;
    g_projectFolders.dataFolder = data;
    link.Open(nullptr, &display, &details);
    g_projectFolders.dataFolder = saved;
    EXPECT_NE(device.shaderPackage, nullptr);
}

// A program of the shader package that does not compile is said in the log
// with the driver's reasons.
TEST_F(RenderDeviceLinkTest, AProgramThatDoesNotCompileIsLogged) {
    link.Open(nullptr, &display, &details);
    ASSERT_EQ(link.created, 1);
    gpu::Device* d = device.GetDevice();
    ASSERT_NE(d, nullptr);
    const std::vector<uint32_t> code =
        gpu::BuildShaderCode(gpu::ShaderKind::Pixel, "void main() { oC0 = undefined_name; }\n");
    gpu::PixelShader* ps = nullptr;
    EXPECT_NE(d->CreatePixelShader(code.data(), &ps), gpu::kOk);
    EXPECT_EQ(ps, nullptr);
    // The text must name both the failure and the unknown identifier in one log line, and that
    // line must carry the error flag.
    bool logged = false;
    for (const LoggedLine& line : log.lines) {
        if (line.text.find("does not compile") != std::string::npos &&
            line.text.find("undefined_name") != std::string::npos) {
            logged = true;
            EXPECT_NE(line.flags & kLogError, 0u);
        }
    }
    EXPECT_TRUE(logged);
    // The hook is set by a free function and not held by this test's device, so it is cleared by
    // hand before the next test.
    gpu::SetMessageHook(nullptr);
}

TEST_F(RenderDeviceLinkTest, ResolutionsAreSortedWithoutDuplicates) {
    link.Open(nullptr, &display, &details);
    shell::Resolution list[64];
    const int32_t n = link.ListResolutions(list, 64);
    ASSERT_GT(n, 0);
    // Strictly ascending by width, then height. Two entries of 1024x768 would fail both halves of
    // the condition, so the one test covers order and duplicates.
    for (int32_t i = 1; i < n; ++i)
        EXPECT_TRUE(list[i - 1].width < list[i].width ||
                    (list[i - 1].width == list[i].width && list[i - 1].height < list[i].height));
}

TEST(RenderDetailOptions, FollowTheDetailSettings) {
    struct Case {
        int32_t details, textureDetails;
        uint8_t anisotropic, filmGrain;
        render::RenderOptions want;
    };
    // Texture detail 2 keeps full textures, 1 skips a mip level, 0 also goes to 16 bits. The
    // particle step is 3 minus the detail level, and shadow detail equals that level. At level 0
    // the anisotropic filter and film grain stay off even when asked for. Values out of range are
    // clamped: {5, 7} gives the same as {2, 2}, and {-1, -1} the same as {0, 0}.
    const Case cases[] = {
        {2, 2, 1, 1, {0, 0, 1, 1, 2, {1, 1, 0, 1}}},   {2, 2, 1, 0, {0, 0, 1, 1, 2, {1, 0, 0, 1}}},
        {2, 1, 1, 1, {0, 1, 1, 1, 2, {1, 1, 0, 1}}},   {2, 0, 1, 1, {1, 1, 1, 1, 2, {1, 1, 0, 1}}},
        {1, 2, 1, 1, {0, 0, 1, 2, 1, {1, 1, 0, 1}}},   {1, 2, 0, 1, {0, 0, 0, 2, 1, {1, 1, 0, 1}}},
        {2, 2, 0, 1, {0, 0, 0, 1, 2, {1, 1, 0, 1}}},   {0, 2, 1, 1, {0, 0, 0, 3, 0, {0, 0, 1, 0}}},
        {0, 0, 1, 1, {1, 1, 0, 3, 0, {0, 0, 1, 0}}},   {5, 7, 1, 1, {0, 0, 1, 1, 2, {1, 1, 0, 1}}},
        {-1, -1, 1, 1, {1, 1, 0, 3, 0, {0, 0, 1, 0}}},
    };
    for (const Case& c : cases) {
        render::DetailsSetup setup;
        setup.details = c.details;
        setup.textureDetails = c.textureDetails;
        setup.anisotropicAllowed = c.anisotropic;
        setup.filmGrain = c.filmGrain;
        // Whatever was set before is replaced.
        render::RenderOptions options{7, 7, 7, 7, 7, {7, 7, 7, 7}};
        render::ApplyDetailOptions(setup, &options);
        // Names the failing row by its inputs, such as "2/1/1/1".
        const std::string what = std::to_string(c.details) + "/" +
                                 std::to_string(c.textureDetails) + "/" +
                                 std::to_string(c.anisotropic) + "/" + std::to_string(c.filmGrain);
        EXPECT_EQ(options.textures16Bit, c.want.textures16Bit) << what;
        EXPECT_EQ(options.textureMipSkip, c.want.textureMipSkip) << what;
        EXPECT_EQ(options.filterMode, c.want.filterMode) << what;
        EXPECT_EQ(options.particleStep, c.want.particleStep) << what;
        EXPECT_EQ(options.shadowDetail, c.want.shadowDetail) << what;
        for (int32_t i = 0; i < 4; ++i)
            EXPECT_EQ(options.shaderOptions[i], c.want.shaderOptions[i]) << what << " byte " << i;
    }
}

TEST_F(RenderDeviceLinkTest, TheDetailSettingsSetTheDeviceOptions) {
    details = DetailSettings{0, 1, 0, 1};
    link.Open(nullptr, &display, &details);
    EXPECT_EQ(device.options.textureMipSkip, 1);
    EXPECT_EQ(device.options.filterMode, 0);
    EXPECT_EQ(device.options.particleStep, 3);
    EXPECT_EQ(device.options.shadowDetail, 0);
    EXPECT_EQ(device.options.shaderOptions[2], 1);

    // The third value is film grain and the fourth the anisotropic filter, the other way round
    // from the table above: {2, 0, 0, 1} gives filterMode 1 and shaderOptions[1] 0.
    link.ApplyDetails(DetailSettings{2, 0, 0, 1});
    EXPECT_EQ(device.options.textures16Bit, 1);
    EXPECT_EQ(device.options.textureMipSkip, 1);
    EXPECT_EQ(device.options.filterMode, 1);
    EXPECT_EQ(device.options.shadowDetail, 2);
    EXPECT_EQ(device.options.shaderOptions[0], 1);
    EXPECT_EQ(device.options.shaderOptions[1], 0);

    // A 16-bit display keeps its 16-bit textures whatever the texture detail.
    device.currentMode.colorBits = render::kLowColorBits;
    link.ApplyDetails(DetailSettings{2, 2, 1, 1});
    EXPECT_EQ(device.options.textures16Bit, 1);
    EXPECT_EQ(device.options.textureMipSkip, 0);
    // The colour depth is read again at each ApplyDetails, so back at 32 bits the same settings
    // give full textures.
    device.currentMode.colorBits = 32;
    link.ApplyDetails(DetailSettings{2, 2, 1, 1});
    EXPECT_EQ(device.options.textures16Bit, 0);
}

}  // namespace
