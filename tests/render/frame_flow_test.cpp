// The frame on the headless device: the colour conversion, the clear and
// its keep-colour switch, the guard against an empty or inverted view
// rectangle, and what the UI layer and the debug text source are asked.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu/gpu.h"
#include "render/frame_flow.h"
#include "render/image_buffer.h"
#include "render/render_device_test_support.h"
#include "render/render_targets.h"
#include "render/ui_layer.h"
#include "render/view.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

// Records what the frame asks of the interface.
class RecordingUiLayer : public UiLayer {
public:
    // The two lists differ in length and in handles, so the recorded calls show which list the
    // frame walked.
    int32_t ScreenCount(bool loading) override { return loading ? 1 : 2; }
    UiScreen* ScreenAt(bool loading, int32_t i) override {
        // Handles are plain numbers that are never dereferenced. The log prints them in decimal:
        // 0x100 is 256, 0x200 is 512 and 0x201 is 513.
        return reinterpret_cast<UiScreen*>(uintptr_t(loading ? 0x100 : 0x200 + i));
    }
    bool ScreenSkipped(UiScreen* screen) override {
        // Only the second overlay screen is skipped; the loading screen never matches.
        return screen == reinterpret_cast<UiScreen*>(uintptr_t(0x201));
    }
    void BeginRenderer(Camera&, bool skip) override {
        calls.push_back(skip ? "renderer skip" : "renderer");
    }
    void UploadScreenTextures(dx9::Device&, UiScreen* s) override {
        calls.push_back("upload " + std::to_string(uintptr_t(s)));
    }
    void DrawScreen(dx9::Device&, UiScreen* s) override {
        calls.push_back("draw " + std::to_string(uintptr_t(s)));
    }
    void ResetPacker() override { calls.push_back("reset"); }
    void DrawText(dx9::Device&, const char* font, const char* text) override {
        calls.push_back(std::string("text ") + font + " " + text);
    }
    bool QueryCurrentModeUiWindows() override { return uiWindows; }
    bool QueryCurrentModeOverlay() override { return overlay; }
    int32_t InputModeWantsCursor() override { return cursor; }
    uint8_t MenuKeyFlag() override { return menuFlag; }

    // One list for the different kinds of call, so a test can compare their order as well as their
    // content.
    std::vector<std::string> calls;
    bool uiWindows = false;
    bool overlay = false;
    // With cursor and menuFlag both 1 and no screenshot requested, the renderer is not asked to
    // skip; tests change one of them at a time.
    int32_t cursor = 1;
    uint8_t menuFlag = 1;
};

// Counts how often the frame asks for the active scene. It returns null, so a test sees whether
// the 3D part was reached without needing a scene to draw.
class CountingScene : public FrameScene {
public:
    RenderScene* ActiveScene() override {
        ++asked;
        return nullptr;
    }
    RenderScene* UiScene() override { return nullptr; }
    int32_t asked = 0;
};

// Registers the recording layer and the counting scene, and starts from a screen rectangle that
// covers the whole back buffer. Tests that want another rectangle set it themselves.
class FrameFlowTest : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        Start();
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
        MainViewParams.Init();
        screenSize[0] = float(device.backBuffer.width);
        screenSize[1] = float(device.backBuffer.height);
        SetRect(0.0f, 0.0f, screenSize[0], screenSize[1]);
        SetUiLayer(&ui);
        SetFrameScene(&scene);
    }
    void TearDown() override {
        // The registered objects are members of the fixture or locals of a test, so the global
        // pointers are cleared before the next test runs.
        SetUiLayer(nullptr);
        SetFrameScene(nullptr);
        SetDebugTextSource(nullptr);
        MainViewParams.Init();
        // The background colour is global as well; black is restored so one test's colour does not
        // show up in another's clear.
        for (float& c : backgroundColour) c = 0.0f;
    }
    static void SetRect(float x0, float y0, float x1, float y1) {
        const float r[4] = {x0, y0, x1, y1};
        for (int k = 0; k < 4; ++k) MainViewParams.screenRect[k] = r[k];
    }
    // The back buffer's first pixel as 0xRRGGBB.
    uint32_t FirstPixel() {
        ImageBuffer image;
        // The top byte is not zero, so a failed read can never equal an expected 0xRRGGBB value.
        uint32_t pixel = 0xDEADBEEFu;
        if (ReadBackBuffer(device, &image)) {
            const uint8_t* p = image.Pixel(0, 0);
            pixel = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
        image.Free();
        return pixel;
    }

    gpu::Device* d = nullptr;
    RecordingUiLayer ui;
    CountingScene scene;
};

TEST(FrameColour, TruncatesAndClampsEachChannel) {
    // Each channel is multiplied by 255 and truncated, then packed as alpha, red, green, blue. 0.5
    // gives 127.5 and so 0x7F, 0.999 gives 254.7 and so 0xFE, and 0.25 gives 63.75 and so 0x3F.
    struct Case {
        float rgb[3];
        float alpha;
        uint32_t word;
    } cases[] = {
        {{0.0f, 0.5f, 1.0f}, 0.0f, 0x00007FFFu},
        {{1.5f, -0.2f, 0.999f}, 0.0f, 0x00FF00FEu},  // 1.5 gives 255, negatives 0
        {{0.25f, 0.25f, 0.25f}, 1.0f, 0xFF3F3F3Fu},
    };
    for (const Case& c : cases) EXPECT_EQ(FrameColour(c.rgb, c.alpha), c.word);
}

TEST(ScreenRectFromSize, TruncatesTheScreenSize) {
    screenSize[0] = 1279.9f;
    screenSize[1] = 720.0f;
    // Starting from 5 shows that the two zeros are written by the call and not left over.
    int32_t rect[4] = {5, 5, 5, 5};
    ScreenRectFromSize(rect);
    EXPECT_EQ(rect[0], 0);
    EXPECT_EQ(rect[1], 0);
    EXPECT_EQ(rect[2], 1279);
    EXPECT_EQ(rect[3], 720);
}

// keepColour 1 leaves the picture as it was; otherwise the background.
TEST_F(FrameFlowTest, ClearFrameKeepsTheColourOnlyWhenAsked) {
    backgroundColour[0] = 0.0f;
    backgroundColour[1] = 0.0f;
    backgroundColour[2] = 1.0f;
    // -1 stands for a value other than 1, for which the colour is cleared.
    for (int32_t keep : {-1, 1}) {
        d->BeginScene();
        // Red first, so that a kept picture can be told from the blue background.
        d->Clear(0, nullptr, gpu::kClearTarget, 0xFFFF0000u, 1.0f, 0);
        MainViewParams.keepColour = keep;
        ClearFrame(device);
        EXPECT_EQ(FirstPixel(), keep == 1 ? 0xFF0000u : 0x0000FFu) << keep;
        d->EndScene();
    }
}

// An empty or inverted rectangle draws no 3D frame and sets no viewport:
// the scene frame leaves the one before, the clear the target's own.
TEST_F(FrameFlowTest, EmptyOrInvertedScreenRectSkipsTheSceneFrame) {
    // In order: empty both ways, inverted in x only (100 to 40), inverted in y only (300 to 200),
    // and zero width with a real height. Each axis has to be checked on its own.
    const float rects[][4] = {
        {0, 0, 0, 0}, {100, 50, 40, 300}, {0, 300, 640, 200}, {10, 10, 10, 90}};
    for (const auto& r : rects) {
        SetRect(r[0], r[1], r[2], r[3]);
        scene.asked = 0;
        d->BeginScene();
        // An unusual viewport serves as a marker: if RenderSceneFrame set one of its own, 30 x 40
        // would be gone afterwards.
        const gpu::Viewport before = {1, 2, 30, 40, 0.0f, 1.0f};
        d->SetViewport(&before);
        RenderSceneFrame(device);
        gpu::Viewport after;
        d->GetViewport(&after);
        EXPECT_EQ(scene.asked, 0);
        EXPECT_EQ(after.width, 30u);
        EXPECT_EQ(after.height, 40u);
        ClearFrame(device);
        d->GetViewport(&after);
        d->EndScene();
        EXPECT_EQ(after.width, device.backBuffer.width);
        EXPECT_EQ(after.height, device.backBuffer.height);
    }
    // The counterpart: a proper rectangle asks for the scene exactly once, so the zeros above come
    // from the guard and not from a scene that is never asked.
    SetRect(0, 0, 640, 360);
    d->BeginScene();
    RenderSceneFrame(device);
    d->EndScene();
    EXPECT_EQ(scene.asked, 1);
}

// The UI layer's skip flag, and the overlay screens drawn but for the
// skipped one.
TEST_F(FrameFlowTest, UiLayerSkipFlagAndOverlayScreens) {
    // The first row is the only one without a skip. Each later row changes a single input, and the
    // cursor is tried with both 0 and -1, so only 1 counts as wanting it.
    struct Case {
        int32_t cursor;
        uint8_t menuFlag;
        uint8_t screenshot;
        bool skip;
    } cases[] = {
        {1, 1, 0, false}, {0, 1, 0, true}, {-1, 1, 0, true}, {1, 0, 0, true}, {1, 1, 1, true}};
    for (const Case& c : cases) {
        ui.calls.clear();
        ui.cursor = c.cursor;
        ui.menuFlag = c.menuFlag;
        ui.overlay = true;
        MainViewParams.screenshotRequest = c.screenshot;
        d->BeginScene();
        DrawUiLayer(device, false);
        d->EndScene();
        // Both screens are uploaded before anything is drawn. Screen 513 is the skipped one: it is
        // still uploaded but gets no draw call, and the packer is reset last.
        const std::vector<std::string> want = {c.skip ? "renderer skip" : "renderer", "upload 512",
                                               "upload 513", "draw 512", "reset"};
        EXPECT_EQ(ui.calls, want);
    }
    // The last case left the request at 1, which would turn the loading pass into "renderer skip".
    MainViewParams.screenshotRequest = 0;
    // Loading: every screen of the loading list, uploads first.
    ui.calls.clear();
    ui.cursor = 1;
    d->BeginScene();
    DrawUiLayer(device, true);
    d->EndScene();
    const std::vector<std::string> loading = {"renderer", "upload 256", "draw 256", "reset"};
    EXPECT_EQ(ui.calls, loading);
}

class FixedText : public DebugTextSource {
public:
    const char* DebugText() override { return "fps 60"; }
};

// No debug text by default; a source's text in "bigsys".
TEST_F(FrameFlowTest, DebugTextComesFromItsSource) {
    // The fixture sets no source, so the first call must leave the list empty; the second then
    // adds the only entry.
    d->BeginScene();
    DrawDebugText(device);
    EXPECT_TRUE(ui.calls.empty());
    FixedText text;
    SetDebugTextSource(&text);
    DrawDebugText(device);
    d->EndScene();
    EXPECT_EQ(ui.calls, std::vector<std::string>{"text bigsys fps 60"});
}

// A UI-only frame clears to the background and asks for no scene.
TEST_F(FrameFlowTest, UiWindowsMakeAClearedFrame) {
    // The layer's answer has to be in place before BeginFrame, after which uiOnly is expected to
    // be 1. The screen rectangle from SetUp is valid, so it is not the empty-rectangle guard that
    // keeps the scene from being asked.
    ui.uiWindows = true;
    backgroundColour[1] = 1.0f;
    ASSERT_TRUE(BeginFrame(device));
    EXPECT_EQ(MainViewParams.uiOnly, 1);
    RenderFrameContent(device);
    // Read between the content and EndFrame, while the frame's picture is still in the back
    // buffer.
    const uint32_t pixel = FirstPixel();
    EndFrame(device);
    EXPECT_EQ(scene.asked, 0);
    EXPECT_EQ(pixel, 0x00FF00u);
}

}  // namespace
