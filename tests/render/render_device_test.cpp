/*
 * Exercises the Direct3D 9 device from creation to release, with faults injected through
 * gpu::TestFaults() and results read from the recorded log and the device's fields. InitDisplay
 * makes one attempt at a display; TryInitDisplay adds the timed fallback to other modes;
 * CheckAndRestore, run once a frame, brings the device up if needed and then creates or restores
 * its objects. Faults and setup values are mostly put in place before Start. Several tests index
 * into the log, so the number and order of creation lines matter: "init display", two adapter
 * lines, the screen line, then what follows.
 */
#include "render/render_device.h"

#include <gtest/gtest.h>

#include <cstring>

#include "model_block_support.h"
#include "render/check_result.h"
#include "render_device_test_support.h"

using namespace render;

namespace {

using namespace render_test;
namespace gpu = platform::gpu;
using render::dx9::kInitFailed;
using render::dx9::kInitLost;
using render::dx9::kInitReady;
using render::dx9::kInitStop;

// The first line of a creation carries one more bit than the other display lines: 0x88 is 0x80
// with 0x08 added.
constexpr uint32_t kStampedDisplay = 0x88;
constexpr uint32_t kDisplay = 0x80;
constexpr uint32_t kFileOnly = 2;
constexpr uint32_t kError = 64;

class RenderDevice : public ::testing::Test, public DeviceFixture {};

TEST_F(RenderDevice, WindowedCreationLogsEveryStepAndGoesLiveOnTheFirstFrame) {
    Start();
    ASSERT_NE(device.direct3D, nullptr);
    ASSERT_EQ(device.InitDisplay(), kInitReady);

    // The whole log is compared, flags included, so an added, missing or reordered line fails the
    // test.
    std::vector<LoggedLine> expected = {{kStampedDisplay, "init display"}};
    for (const LoggedLine& l : AdapterLines(0)) expected.push_back(l);
    expected.push_back({kDisplay, "  Screen 1920x1080, 1280x720, 32bit, aa 0"});
    expected.push_back({kFileOnly, "  available memory: 257.0M"});
    expected.push_back({kFileOnly, "  done"});
    EXPECT_EQ(log.lines, expected);

    // A window on the first adapter copies its single back buffer.
    EXPECT_EQ(device.swapEffect, gpu::SwapEffect::Copy);
    EXPECT_EQ(device.adapter, 0u);
    EXPECT_TRUE(device.deviceReady);
    EXPECT_FALSE(device.fullscreen);
    EXPECT_TRUE(device.monitorIsPrimary);
    EXPECT_EQ(device.backBufferFormat, gpu::Format::X8R8G8B8);
    EXPECT_EQ(device.backBuffer.width, 1280u);
    EXPECT_EQ(device.backBuffer.height, 720u);
    EXPECT_NE(device.depthStencil.surface, nullptr);
    EXPECT_EQ(device.currentMode.width, 1280);
    EXPECT_EQ(device.currentMode.height, 720);
    EXPECT_EQ(device.currentMode.colorBits, 32);
    EXPECT_EQ(device.currentMode.frequency, 60);
    // The 257.0M of the log in bytes: 257 shifted left by 20.
    EXPECT_EQ(device.videoMemory, 257u << 20);
    EXPECT_EQ(device.failureFlags, 0);
    // InitDisplay stops at a working device; the objects that live on it are left to
    // CheckAndRestore.
    EXPECT_FALSE(device.objectsLive);

    // A ready device only asks whether it is still there.
    log.lines.clear();
    EXPECT_EQ(device.InitDisplay(), kInitReady);
    EXPECT_TRUE(log.lines.empty());

    EXPECT_TRUE(device.CheckAndRestore());
    EXPECT_TRUE(device.objectsLive);
    EXPECT_NE(device.occlusionQuery, nullptr);
    EXPECT_NE(device.eventQuery, nullptr);
    // Each buffer has room for the same number of vertices, whatever their size. Memory in the
    // default pool is lost with a Direct3D 9 device, so these buffers have to be released and made
    // again.
    for (const render::DrawBatch& b : device.batches) {
        ASSERT_NE(b.vertexBuffer, nullptr);
        gpu::VertexBufferDesc desc;
        b.vertexBuffer->GetDesc(&desc);
        EXPECT_EQ(desc.size, render::dx9::kBatchCapacity * b.vertexSize);
        EXPECT_EQ(desc.pool, gpu::Pool::Default);
    }
    EXPECT_EQ(device.batches[2].vertexSize, 60u);
    EXPECT_NE(device.triangleBatch.vertexBuffer, nullptr);

    device.Close();
    EXPECT_EQ(device.GetDevice(), nullptr);
    EXPECT_FALSE(device.objectsLive);
    // The count of objects left over is taken when the device goes, so it is read after Close.
    EXPECT_EQ(gpu::LastLeakCount(), 0u);
}

TEST_F(RenderDevice, FullScreenTakesTheRequestedModeAndTheBestRefreshRateNotAboveIt) {
    // Static because TestFaults is given a pointer to the array, which must stay valid beyond this
    // function's own variables.
    static const gpu::DisplayMode modes[] = {{1024, 768, 60, gpu::Format::X8R8G8B8},
                                             {1024, 768, 75, gpu::Format::X8R8G8B8},
                                             {1024, 768, 85, gpu::Format::X8R8G8B8},
                                             {1280, 720, 60, gpu::Format::X8R8G8B8}};
    gpu::TestFaults().modes = modes;
    gpu::TestFaults().modeCount = 4;
    setup.fullscreenOption = 1;
    setup.width = 1024;
    setup.height = 768;
    setup.frequency = 80;
    Start();
    // Of the rates listed for 1024x768, which are 60, 75 and 85, the highest one not above the
    // requested 80 is 75. It is written back into the caller's setup.
    EXPECT_EQ(setup.frequency, 75);  // snapped at start-up
    ASSERT_EQ(device.InitDisplay(), kInitReady);
    EXPECT_TRUE(device.fullscreen);
    EXPECT_EQ(device.swapEffect, gpu::SwapEffect::Discard);
    EXPECT_EQ(device.backBuffer.width, 1024u);
    EXPECT_EQ(device.backBuffer.height, 768u);
    // Index 3 is the screen line: "init display" and the two adapter lines come first.
    EXPECT_EQ(log.lines[3], (LoggedLine{kDisplay, "  Screen 1920x1080, 1024x768, 32bit, aa 0"}));
    // The display runs in the full-screen mode, not in the desktop's.
    EXPECT_EQ(device.currentMode.width, 1024);
    EXPECT_EQ(device.currentMode.height, 768);
    EXPECT_EQ(device.currentMode.frequency, 75);
    EXPECT_EQ(device.currentMode.colorBits, 32);
}

// The last step of the fallback ladder: a 16-bit full-screen display on a
// 32-bit desktop makes the textures 16-bit too.
TEST_F(RenderDevice, SixteenBitFullScreenSwitchesTexturesToSixteenBits) {
    setup.fullscreenOption = 1;
    setup.width = 1024;
    setup.height = 768;
    // Asks for the 16-bit mode directly, so there is no need to let the earlier steps fail first.
    setup.colorBits = 16;
    Start();
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_EQ(device.backBufferFormat, gpu::Format::R5G6B5);
    EXPECT_EQ(device.currentMode.width, 1024);
    EXPECT_EQ(device.currentMode.height, 768);
    EXPECT_EQ(device.currentMode.frequency, 60);
    EXPECT_EQ(device.currentMode.colorBits, 16);
    EXPECT_EQ(device.options.textures16Bit, 1);
}

// One way for creation to stop. A missing library, missing caps or too low a shader version gives
// kInitStop, while a missing feature gives kInitFailed; in both groups the device ends up with the
// same failure flag. The fault is a plain function pointer, so its lambda cannot capture anything.
struct StopCase {
    const char* name;
    void (*fault)();
    const char* line;
    int32_t result;
};

// Shader versions are packed as in Direct3D 9, with the kind in the high word and major and minor
// in the low one: 0x0200 is version 2.0, below the 3.0 that is asked for.
const StopCase kStopCases[] = {
    {"no library", [] { platform::SetModuleMissing(gpu::kModuleName, true); },
     "  STOP: DirectX9 not installed", kInitStop},
    {"no caps", [] { gpu::TestFaults().noHardware = true; },
     "  STOP: hardware acceleration not available: check your drivers", kInitStop},
    {"pixel shader 2.0", [] { gpu::TestFaults().pixelShaderVersion = 0xFFFF0200u; },
     "  STOP: pixel shader 3.0 is not supported", kInitStop},
    {"vertex shader 2.0", [] { gpu::TestFaults().vertexShaderVersion = 0xFFFE0200u; },
     "  STOP: vertex shader 3.0 is not supported", kInitStop},
    {"no hardware transform",
     [] { gpu::TestFaults().clearDevCaps = gpu::kDevCapsHwTransformAndLight; },
     "  STOP: hardware does not support required features", kInitFailed},
    {"no stream offsets", [] { gpu::TestFaults().clearDevCaps2 = gpu::kDevCaps2StreamOffset; },
     "  STOP: hardware does not support required features", kInitFailed},
    {"no linear StretchRect",
     [] { gpu::TestFaults().clearStretchRectFilterCaps = gpu::kPtFilterMinLinear; },
     "  STOP: hardware does not support required features", kInitFailed},
    {"no R32F target", [] { gpu::TestFaults().refusedFormats[0] = gpu::Format::R32F; },
     "  STOP: hardware does not support required features", kInitFailed},
    {"no L16 texture", [] { gpu::TestFaults().refusedFormats[0] = gpu::Format::L16; },
     "  STOP: hardware does not support required features", kInitFailed},
    {"no A8L8 texture", [] { gpu::TestFaults().refusedFormats[0] = gpu::Format::A8L8; },
     "  STOP: hardware does not support required features", kInitFailed},
};

TEST_F(RenderDevice, StopConditionsEndCreationWithAnErrorLine) {
    for (const StopCase& c : kStopCases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, since the failure flag of the case before would otherwise
        // still be set.
        render::dx9::Device d;
        // Clears the fault of the case before. The reset also undoes the desktop mode, so that and
        // the new fault are set after it.
        gpu::TestFaults().Reset();
        gpu::TestFaults().desktopMode = {1280, 720, 60, gpu::Format::X8R8G8B8};
        c.fault();
        d.window = &record;
        d.Setup();
        d.ChooseMonitor();
        // Drops the lines of Setup and ChooseMonitor, so the last line checked below comes from
        // InitDisplay.
        log.lines.clear();
        EXPECT_EQ(d.InitDisplay(), c.result);
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back(), (LoggedLine{kError, c.line}));
        EXPECT_EQ(d.failureFlags, render::dx9::kFailureStop);
        EXPECT_EQ(d.GetDevice(), nullptr);
        EXPECT_FALSE(d.deviceReady);
        // A stopped device also refuses the per-frame call, so no frame is drawn.
        EXPECT_FALSE(d.CheckAndRestore());
        // The missing module is set through platform and not in TestFaults, so the reset at the
        // top of the loop is not relied on to undo it.
        platform::SetModuleMissing(gpu::kModuleName, false);
    }
}

TEST_F(RenderDevice, MissingLibraryClearsDirect3DPresent) {
    platform::SetModuleMissing(gpu::kModuleName, true);
    Start();
    EXPECT_EQ(device.direct3D, nullptr);
    EXPECT_EQ(device.InitDisplay(), kInitStop);
    // True in a new device and cleared by this failure.
    EXPECT_FALSE(device.direct3DPresent);
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"init display", "  STOP: DirectX9 not installed"}));
}

TEST_F(RenderDevice, ThirtyTwoBitRequestWithoutDepthSupportContinuesInSixteenBits) {
    gpu::TestFaults().refusedFormats[0] = gpu::Format::D24S8;
    setup.fullscreenOption = 1;
    setup.width = 1024;
    setup.height = 768;
    Start();
    // The result is not looked at: the point is that one call notices the missing format, rewrites
    // the request to 16 bits and goes on with it.
    device.InitDisplay();
    const std::vector<std::string> texts = log.Texts();
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[4], "  device does not support 32 bit depth buffer");
    EXPECT_EQ(setup.colorBits, 16);
    EXPECT_EQ(device.backBufferFormat, gpu::Format::R5G6B5);
}

TEST_F(RenderDevice, ThirtyTwoBitDisplayRefusedFallsToSixteenBits) {
    gpu::TestFaults().refusedFormats[0] = gpu::Format::X8R8G8B8;
    setup.fullscreenOption = 1;
    setup.width = 1024;
    setup.height = 768;
    Start();
    device.InitDisplay();
    const std::vector<std::string> texts = log.Texts();
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[4], "  device does not support 32 bit display");
    EXPECT_EQ(setup.colorBits, 16);
    // Unlike the refused depth format above, the refusal is of the display format itself, and it
    // is also remembered on the device.
    EXPECT_FALSE(device.canRenderToX8R8G8B8);
}

TEST_F(RenderDevice, FirstAdapterWindowCopiesOtherAdaptersDiscard) {
    platform::MonitorInfo monitors[2];
    monitors[0].monitor = {0, 0, 1920, 1080};
    monitors[0].primary = true;
    // The second monitor lies to the right of the first, from x 1920 to 3200 and y 0 to 1024,
    // which makes the 1280x1024 of the screen line below.
    monitors[1].monitor = {1920, 0, 3200, 1024};
    platform::SetVirtualMonitors(monitors, 2);
    // Giving the extra adapter a description is what makes it show up as adapter 1.
    strcpy(gpu::TestFaults().extraAdapterDescription, "Second adapter");
    setup.monitorIndex = 1;
    Start();
    EXPECT_FALSE(device.monitorIsPrimary);
    ASSERT_EQ(device.InitDisplay(), kInitReady);
    EXPECT_EQ(device.adapter, 1u);
    EXPECT_EQ(device.swapEffect, gpu::SwapEffect::Discard);
    EXPECT_EQ(log.lines[1], AdapterLines(1)[0]);
    EXPECT_EQ(log.lines[3].text, "  Screen 1280x1024, 1280x720, 32bit, aa 0");
}

TEST_F(RenderDevice, PerfHudAdapterWinsOverTheMonitorsAdapter) {
    // The adapter is picked by its description: with this name, adapter 1 is taken although no
    // second monitor has been set up.
    strcpy(gpu::TestFaults().extraAdapterDescription, render::dx9::kPerfHudAdapter);
    Start();
    ASSERT_EQ(device.InitDisplay(), kInitReady);
    EXPECT_EQ(device.adapter, 1u);
    EXPECT_EQ(log.lines[1],
              (LoggedLine{kDisplay, "  NVIDIA NVPerfHUD, vendor 4318 (NVidia), device 0"}));
}

TEST_F(RenderDevice, LittleVideoMemoryStopsAfterCreationAndTheNextTryResets) {
    gpu::TestFaults().videoMemoryBytes = 16u << 20;
    Start();
    EXPECT_EQ(device.InitDisplay(), kInitFailed);
    const std::vector<LoggedLine> lines = log.lines;
    // The lines of interest are the last three, so they are counted from the end; the size check
    // keeps those indices in range.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3].text.substr(0, 19), "  available memory:");
    EXPECT_EQ(lines[lines.size() - 2].text, "  STOP: cannot initialize");
    EXPECT_EQ(lines[lines.size() - 1].text, "    out of video memory");
    // The memory is measured on a created device, so this failure leaves one behind, unlike the
    // stops that come before creation.
    EXPECT_NE(device.GetDevice(), nullptr);  // created, not ready
    EXPECT_FALSE(device.deviceReady);
    EXPECT_LT(device.videoMemory, render::dx9::kMinimumVideoMemory);

    // The created device is reset, not created again; a failed reset is a loss.
    gpu::Device* const created = device.GetDevice();
    gpu::TestFaults().resetResult = gpu::kErrDeviceNotReset;
    log.lines.clear();
    EXPECT_EQ(device.InitDisplay(), kInitLost);
    // The log gives the result code as eight hexadecimal digits.
    EXPECT_EQ(log.lines.back().text, "  Reset returned 88760869");
    EXPECT_EQ(device.GetDevice(), created);

    gpu::TestFaults().resetResult = gpu::kOk;
    // Zero turns the fault off, and the device's usual amount of memory is reported again.
    gpu::TestFaults().videoMemoryBytes = 0;
    EXPECT_EQ(device.InitDisplay(), kInitReady);
    // Still the same pointer, so the two later attempts reset the device and did not replace it.
    EXPECT_EQ(device.GetDevice(), created);
}

TEST_F(RenderDevice, FailedCreationLogsOnceThenOnlyTheResult) {
    gpu::TestFaults().createDeviceResult = gpu::kErrOutOfVideoMemory;
    Start();
    EXPECT_EQ(device.InitDisplay(), kInitFailed);
    EXPECT_TRUE(device.initFailing);
    std::vector<std::string> texts = log.Texts();
    // Six lines: "init display", two for the adapter, the screen, the result of CreateDevice and
    // its text.
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[4], "  CreateDevice returned 8876017c");
    EXPECT_EQ(texts[5], "    out of video memory");

    log.lines.clear();
    // While initFailing is set, a repeated attempt leaves out the lines that would be the same, so
    // a retry at each frame does not fill the log.
    EXPECT_EQ(device.InitDisplay(), kInitFailed);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"  CreateDevice returned 8876017c"}));

    gpu::TestFaults().createDeviceResult = gpu::kOk;
    log.lines.clear();
    EXPECT_EQ(device.InitDisplay(), kInitReady);
    // Success clears the mark, so a later failure is logged in full again.
    EXPECT_FALSE(device.initFailing);
    EXPECT_EQ(log.Texts().front(), "  available memory: 257.0M");  // adapter lines suppressed
}

TEST_F(RenderDevice, FallbackLadderWalksToSixteenBitsAndThenFails) {
    gpu::TestFaults().createDeviceResult = gpu::kErrFail;
    setup.width = 1280;
    setup.height = 720;
    Start();
    const std::vector<LoggedLine> adapter = AdapterLines(0);
    // The lines of a first attempt in a mode: opening, adapter, screen and result. A repeat in the
    // same mode logs nothing but the result, which failedAgain holds.
    auto attempt = [&](const char* mode) {
        std::vector<LoggedLine> lines = {{kStampedDisplay, "init display"}};
        lines.insert(lines.end(), adapter.begin(), adapter.end());
        lines.push_back({kDisplay, std::string("  Screen 1920x1080, ") + mode});
        lines.push_back({0, "  CreateDevice returned 80004005"});
        return lines;
    };
    const std::vector<LoggedLine> failedAgain = {{0, "  CreateDevice returned 80004005"}};

    EXPECT_EQ(device.TryInitDisplay(), kInitFailed);
    EXPECT_EQ(log.lines, attempt("1280x720, 32bit, aa 0"));
    // Two seconds of failing are not enough to change the mode, so the request is still a window.
    AdvanceClock(2.0);
    log.lines.clear();
    EXPECT_EQ(device.TryInitDisplay(), kInitFailed);
    EXPECT_EQ(log.lines, failedAgain);
    EXPECT_EQ(setup.fullscreen, 0);

    // The screen line of the new attempt, then the device's step and the setup as they stand after
    // the call. The step number stays at 2 when the colour depth drops, so the number alone does
    // not tell the last two modes apart.
    struct Step {
        const char* mode;
        int32_t fallbackStep;
        uint8_t fullscreen;
        int32_t width, height, bits;
    };
    const Step steps[] = {
        {"1280x720, 32bit, aa 0", 1, 1, 1280, 720, 32},
        {"1024x768, 32bit, aa 0", 2, 1, 1024, 768, 32},
        {"1024x768, 16bit, aa 0", 2, 1, 1024, 768, 16},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mode);
        // Enough time for one step per call. The call first fails once more in the old mode, then
        // changes the setup and tries the new mode at once, which is why the expected log is one
        // short line followed by a full attempt.
        AdvanceClock(3.5);
        log.lines.clear();
        EXPECT_EQ(device.TryInitDisplay(), kInitFailed);
        std::vector<LoggedLine> expected = failedAgain;
        const std::vector<LoggedLine> fresh = attempt(s.mode);
        expected.insert(expected.end(), fresh.begin(), fresh.end());
        EXPECT_EQ(log.lines, expected);
        EXPECT_EQ(device.fallbackStep, s.fallbackStep);
        EXPECT_EQ(setup.fullscreen, s.fullscreen);
        EXPECT_EQ(setup.width, s.width);
        EXPECT_EQ(setup.height, s.height);
        EXPECT_EQ(setup.colorBits, s.bits);
        EXPECT_EQ(device.failureFlags, 0);
    }

    // At 1024x768 in 16 bits there is nothing left to fall back to, so the result changes from
    // kInitFailed to kInitStop and the flag for the used-up ladder is set.
    AdvanceClock(3.5);
    log.lines.clear();
    EXPECT_EQ(device.TryInitDisplay(), kInitStop);
    EXPECT_EQ(log.lines, (std::vector<LoggedLine>{failedAgain[0], {kError, "  failed"}}));
    EXPECT_EQ(device.failureFlags, render::dx9::kFailureLadderExhausted);
}

TEST_F(RenderDevice, FailingTimeOfAnEarlierRunDoesNotCountAgain) {
    gpu::TestFaults().createDeviceResult = gpu::kErrFail;
    Start();
    EXPECT_EQ(device.TryInitDisplay(), kInitFailed);
    AdvanceClock(1.0);
    gpu::TestFaults().createDeviceResult = gpu::kOk;
    EXPECT_EQ(device.TryInitDisplay(), kInitReady);
    // Were the failure at the start still counted, 11 seconds would have passed by the next
    // attempt. The ladder test moves on after 5.5, so the setup would go to full screen here.
    AdvanceClock(10.0);
    // The device is created, but the memory check fails: not a failing run.
    device.Close();
    // Makes creation itself succeed and the check after it fail, which leaves the fallback step at
    // 0.
    gpu::TestFaults().videoMemoryBytes = 12u << 20;
    EXPECT_EQ(device.TryInitDisplay(), kInitFailed);
    EXPECT_EQ(device.fallbackStep, 0);
    EXPECT_EQ(setup.fullscreen, 0);
}

TEST_F(RenderDevice, ApplyFallbackStepLeavesAWindowOnlyOnce) {
    Start();
    setup.fullscreen = 1;
    setup.frequency = 75;
    setup.antialiasing = 4;
    setup.width = 1280;
    setup.height = 1024;
    // Full screen and step 1 stand for a first step already taken. Refresh rate and antialiasing
    // are dropped, from 75 and 4 to 0, and the width goes from 1280 to 1024 in the same call.
    device.fallbackStep = 1;
    // Past the first step, the same call goes on to the resolution.
    EXPECT_TRUE(device.ApplyFallbackStep());
    EXPECT_EQ(setup.frequency, 0);
    EXPECT_EQ(setup.antialiasing, 0);
    EXPECT_EQ(setup.width, 1024);
    EXPECT_EQ(device.fallbackStep, 2);
}

TEST_F(RenderDevice, LostDeviceIsReleasedAndEveryObjectRestoredInOrder) {
    Start();
    device.content = &content;
    auto* a = new RecordingObject("a", &device);
    auto* b = new RecordingObject("b", &device);
    device.AddObject(a);
    device.AddObject(b);
    EXPECT_TRUE(Calls().empty());  // nothing before the device is live

    ASSERT_TRUE(device.CheckAndRestore());
    // The calls go in phases over the whole list, not object by object: Create for a and b, then
    // the lightmaps, then Restore and Restored. An object's Restore can thus count on the others
    // having been created.
    const std::vector<std::string> restore = {"a.Create",   "b.Create",     "lightmaps.Create",
                                              "a.Restore",  "b.Restore",    "a.Restored",
                                              "b.Restored", "images.Upload"};
    EXPECT_EQ(Calls(), restore);
    EXPECT_NE(a->texture(), nullptr);

    // Live: the next frame only uploads what is pending.
    Calls().clear();
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"images.Upload"}));

    // An object added while live is made at once.
    Calls().clear();
    auto* c = new RecordingObject("c", &device);
    device.AddObject(c);
    // No Restored call here; that belongs to the walk over the whole list.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"c.Create", "c.Restore"}));
    EXPECT_EQ(device.objects.count, 3);

    // Lost: the frame is skipped and everything of the device goes.
    gpu::TestFaults().deviceLost = true;
    Calls().clear();
    EXPECT_FALSE(device.CheckAndRestore());
    // The content's lightmaps and images go first, then the objects in the order in which they
    // were added.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"lightmaps.Release", "images.Release", "a.Release",
                                                 "b.Release", "c.Release"}));
    EXPECT_EQ(device.GetDevice(), nullptr);
    EXPECT_FALSE(device.deviceReady);
    EXPECT_FALSE(device.objectsLive);
    EXPECT_EQ(device.occlusionQuery, nullptr);
    EXPECT_EQ(device.batches[0].vertexBuffer, nullptr);
    EXPECT_EQ(gpu::LastLeakCount(), 0u);

    // The next frame creates a new device and restores every object again.
    gpu::TestFaults().deviceLost = false;
    Calls().clear();
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"a.Create", "b.Create", "c.Create", "lightmaps.Create",
                                        "a.Restore", "b.Restore", "c.Restore", "a.Restored",
                                        "b.Restored", "c.Restored", "images.Upload"}));
    EXPECT_NE(device.GetDevice(), nullptr);
    EXPECT_NE(c->texture(), nullptr);

    // Reloaded texture packages tell every object.
    content.reloadRequested = true;
    Calls().clear();
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"images.Upload", "packages.Reload", "a.Restored",
                                                 "b.Restored", "c.Restored"}));

    // Destroying an object unlinks it.
    b->Destroy();
    // b stood between a and c, so the neighbours are joined while head and tail stay as they were.
    EXPECT_EQ(device.objects.count, 2);
    EXPECT_EQ(device.objects.head, a);
    EXPECT_EQ(a->Next(), c);
    EXPECT_EQ(device.objects.tail, c);
    a->Destroy();
    c->Destroy();
    EXPECT_EQ(device.objects.head, nullptr);
    EXPECT_EQ(device.objects.count, 0);
}

// An object that makes a part of its own, another object of the device, when
// it is created, and destroys it with its device resources.
class ObjectWithPart : public RecordingObject {
public:
    explicit ObjectWithPart(render::dx9::Device* device)
        : RecordingObject("owner", device), device_(device) {}
    ~ObjectWithPart() override {
        // Covers an owner destroyed while its part is alive. After a release part_ is null, so the
        // part is not destroyed twice.
        if (part_ != nullptr) part_->Destroy();
    }
    void Create() override {
        RecordingObject::Create();
        // Create runs again after each loss; the check keeps a part that is still there from being
        // replaced and leaked.
        if (part_ == nullptr) {
            part_ = new RecordingObject("part", device_);
            device_->AddObject(part_);
        }
    }
    void ReleaseDeviceResources() override {
        RecordingObject::ReleaseDeviceResources();
        // Destroys the object next in the list while the device is walking it, the hard case for
        // the walk. The pointer is then cleared so that the next Create makes a new part.
        if (part_ != nullptr) part_->Destroy();
        part_ = nullptr;
    }

private:
    render::dx9::Device* device_;
    RecordingObject* part_ = nullptr;
};

// The device's walks over its objects go on from wherever a call left the
// list: an object added on the way (by the last object, too) is called in
// the same walk, and one destroyed on the way (the next one, too) is not.
TEST_F(RenderDevice, ObjectsMayAddAndDestroyObjectsWhileTheDeviceCallsThem) {
    Start();
    auto* first = new RecordingObject("first", &device);
    auto* owner = new ObjectWithPart(&device);
    device.AddObject(first);
    device.AddObject(owner);
    // The part is added at the end of the list during the Create walk and appears once in each
    // phase: the walk reaches it, and AddObject does not create it a second time.
    const std::vector<std::string> restore = {"first.Create",   "owner.Create",   "part.Create",
                                              "first.Restore",  "owner.Restore",  "part.Restore",
                                              "first.Restored", "owner.Restored", "part.Restored"};
    // The second round starts from what the loss left behind, so it shows that the part is made
    // again and the list is still intact.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Calls().clear();
        ASSERT_TRUE(device.CheckAndRestore());
        EXPECT_EQ(Calls(), restore);
        EXPECT_EQ(device.objects.count, 3);

        // Lost: the owner's release destroys its part, the object after it.
        gpu::TestFaults().deviceLost = true;
        Calls().clear();
        EXPECT_FALSE(device.CheckAndRestore());
        gpu::TestFaults().deviceLost = false;
        // The part's release comes from its destruction by the owner. If the walk went on to it as
        // well, it would be listed twice or freed memory would be used.
        EXPECT_EQ(Calls(),
                  (std::vector<std::string>{"first.Release", "owner.Release", "part.Release"}));
        EXPECT_EQ(device.objects.count, 2);
        EXPECT_EQ(device.objects.tail, owner);
        EXPECT_EQ(gpu::LastLeakCount(), 0u);
    }
    owner->Destroy();
    first->Destroy();
    EXPECT_EQ(device.objects.count, 0);
}

// The content's meshes are gathered and placed in shared buffers whenever
// the device objects are made, a restore after a loss included.
TEST_F(RenderDevice, MeshesArePlacedAgainAtEveryRestore) {
    struct MeshContent : render::DeviceContent {
        // Appends just the meshes the list does not have yet, starting at its present size, so it
        // may be called repeatedly without duplicates. This relies on the content's meshes growing
        // at the end until the list is emptied.
        void GatherMeshes(render::RenderMeshList& list) override {
            for (size_t i = list.meshes.size(); i < meshes.size(); ++i)
                list.meshes.push_back(meshes[i]);
        }
        std::vector<runtime::ModelMesh*> meshes;
    } content;
    render_test::ModelBlock block(1 << 16);
    content.meshes.push_back(block.Mesh({}, 1));
    Start();
    device.content = &content;
    ASSERT_TRUE(device.CheckAndRestore());
    ASSERT_EQ(device.sharedBuffers.sharedBuffers.size(), 1u);
    // Placement is written into the mesh itself and names the shared buffer that holds it.
    EXPECT_EQ(content.meshes[0]->Placement()->bufferIndex, 0);

    gpu::TestFaults().deviceLost = true;
    EXPECT_FALSE(device.CheckAndRestore());
    EXPECT_TRUE(device.sharedBuffers.sharedBuffers.empty());
    gpu::TestFaults().deviceLost = false;
    ASSERT_TRUE(device.CheckAndRestore());
    ASSERT_EQ(device.sharedBuffers.sharedBuffers.size(), 1u);
    EXPECT_EQ(content.meshes[0]->Placement()->bufferIndex, 0);
    EXPECT_NE(device.sharedBuffers.sharedBuffers[0].vertexBuffer, nullptr);

    // A model loaded while live is placed by the update.
    content.meshes.push_back(block.Mesh({}, 2));
    device.UpdateSharedBuffers();
    EXPECT_EQ(device.meshList.meshes.size(), 2u);
    // The new mesh goes into a second buffer; the one already filled is left as it is.
    EXPECT_EQ(content.meshes[1]->Placement()->bufferIndex, 1);
    // A new scene's models start the list and the buffers again.
    device.ForgetMeshes();
    EXPECT_TRUE(device.meshList.meshes.empty());
    EXPECT_TRUE(device.sharedBuffers.sharedBuffers.empty());
    content.meshes = {block.Mesh({}, 3)};
    device.UpdateSharedBuffers();
    ASSERT_EQ(device.sharedBuffers.sharedBuffers.size(), 1u);
    EXPECT_EQ(content.meshes[0]->Placement()->bufferIndex, 0);
    // The content is a local of this test while the device belongs to the fixture and outlives it,
    // so the pointer must not stay behind.
    device.content = nullptr;
}

TEST_F(RenderDevice, SixteenBitModeSwitchesTexturesToSixteenBits) {
    gpu::TestFaults().desktopMode = {1280, 720, 60, gpu::Format::R5G6B5};
    render::DetailsSetup settings;
    settings.textureDetails = 0;
    Start();
    device.detailsSetting = &settings;
    ASSERT_TRUE(device.CheckAndRestore());
    // The test does not set the depth itself: a window takes that of the desktop, here R5G6B5, and
    // it is written back to the setup.
    EXPECT_EQ(setup.colorBits, 16);
    EXPECT_EQ(device.currentMode.colorBits, 16);
    EXPECT_EQ(device.options.textures16Bit, 1);
    EXPECT_EQ(device.details.textureDetails, 0);
}

TEST_F(RenderDevice, DefaultsAreTheNothingCreatedState) {
    // Neither Setup nor a window is given, so these are the values of construction alone.
    const render::dx9::Device d;
    EXPECT_TRUE(d.direct3DPresent);
    EXPECT_EQ(d.direct3D, nullptr);
    EXPECT_EQ(d.device, nullptr);
    EXPECT_EQ(d.monitor, 0u);
    EXPECT_EQ(d.currentMode.colorBits, 32);
    EXPECT_EQ(d.currentMode.monitorIndex, -1);
    EXPECT_EQ(d.details.details, 2);
    EXPECT_EQ(d.options.filterMode, 1);
    EXPECT_EQ(d.options.shadowDetail, 2);
    const uint8_t shaderOptions[4] = {1, 1, 0, 1};
    // The same options that the highest detail settings give, so a device without settings renders
    // at full detail.
    EXPECT_EQ(memcmp(d.options.shaderOptions, shaderOptions, 4), 0);
    EXPECT_EQ(d.objects.count, 0);
}

// The real headless device: frames are cleared and presented.
TEST_F(RenderDevice, ClearedFramesReachThePresentedPicture) {
    Start();
    ASSERT_NE(device.scratch, nullptr);
    // Writes to the last byte, so that a block smaller than kScratchSize shows up under a memory
    // checker.
    static_cast<unsigned char*>(device.scratch)[render::dx9::kScratchSize - 1] = 1;
    for (uint32_t colour : {0xFF204060u, 0xFF806040u}) {
        // Nothing here has called InitDisplay or CheckAndRestore: the first frame brings the
        // device up by itself.
        ASSERT_TRUE(render::RenderClearFrame(device, colour));
        gpu::Device* d = device.GetDevice();
        gpu::Surface* picture = nullptr;
        ASSERT_EQ(d->CreateOffscreenPlainSurface(1280, 720, gpu::Format::A8R8G8B8,
                                                 gpu::Pool::SystemMem, &picture),
                  gpu::kOk);
        ASSERT_EQ(d->GetFrontBufferData(0, picture), gpu::kOk);
        gpu::LockedRect locked;
        ASSERT_EQ(picture->LockRect(&locked, nullptr, gpu::kLockReadOnly), gpu::kOk);
        const auto* row = static_cast<const uint32_t*>(locked.bits);
        // First and last pixel of the row together show that the clear covers the full width.
        EXPECT_EQ(row[0], colour);
        EXPECT_EQ(row[1279], colour);
        picture->UnlockRect();
        picture->Release();
    }
}

TEST(CheckResult, FailuresAreLoggedWithTheCallAndTheErrorText) {
    struct Case {
        gpu::Result code;
        const char* line;
    };
    // The last code has no text of its own, so the line ends in the number as eight hexadecimal
    // digits.
    const Case cases[] = {
        {gpu::kErrDeviceNotReset,
         "unexpected error at CreateTexture : The device cannot be reset."},
        {gpu::kErrOutOfVideoMemory,
         "unexpected error at CreateTexture : Direct3D does not have enough display memory to "
         "perform the operation."},
        {static_cast<gpu::Result>(0x8876FFFFu), "unexpected error at CreateTexture : 8876ffff"},
    };
    {
        test_support::LogRecorder log;
        for (const Case& c : cases) {
            log.lines.clear();
            render::CheckResult(nullptr, c.code, "CreateTexture");
            EXPECT_EQ(log.lines, (std::vector<LoggedLine>{{0, c.line}}));
        }
        log.lines.clear();
        render::CheckResult(nullptr, gpu::kOk, "CreateTexture");
        // kFalse is not an error, like S_FALSE among Windows result codes, so it is as silent as
        // kOk.
        render::CheckResult(nullptr, gpu::kFalse, "CreateTexture");
        EXPECT_TRUE(log.lines.empty());
    }
    // A null text marks an unknown code, so a caller has to check for it before printing.
    EXPECT_EQ(render::ErrorText(static_cast<gpu::Result>(0x8876FFFFu)), nullptr);
    EXPECT_STREQ(render::ErrorText(gpu::kErrFail),
                 "An undetermined error occurred inside the Direct3D subsystem.");
}

}  // namespace
