/*
 * Drives the main loop and the steps around it on the headless desktop: whole runs until a close,
 * activation, the frame clock and its limiter, the choice of display mode and details, the cursor
 * and the message pump. A test sets globals or fields of a fake, calls one step and reads what the
 * fakes recorded. A render device local to a test is linked for its duration and unlinked before
 * it goes out of scope.
 */
#include "shell/app/main_loop.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/kernel/kernel.h"
#include "runtime/base/perf_timer.h"
#include "shell/app/app_clock.h"
#include "shell/app/app_lifecycle.h"
#include "shell/app/display_start.h"
#include "shell/input/input_fixture.h"
#include "support/line_recorder.h"

using namespace runtime;
using namespace shell;

using namespace platform;
using namespace test_input;

namespace {

class MainLoopTest : public InputTest {
protected:
    // These settings outlive a test and the base fixture does not put them back itself; a tick
    // offset left behind would shift the clock of the tests that follow.
    void TearDown() override {
        SetTickCountOffset(0);
        g_displaySettings = DisplaySettings{};
        g_detailSettings = DetailSettings{};
        RenderDevice().creationFailed = 0;
        RenderDevice().fullScreen = 0;
        InputTest::TearDown();
    }
};

// The session's frame hook is a plain function pointer, so its lambda cannot capture and has to
// count in a global.
int g_framesSeen = 0;

TEST_F(MainLoopTest, RunsFramesUntilTheHeadlessCloseEndsIt) {
    g_framesSeen = 0;
    session.frameHook = [] { ++g_framesSeen; };
    SetHeadlessAutoClose(6);
    MainLoop();
    EXPECT_EQ(session.starts, 1);
    EXPECT_EQ(session.begins, 1);
    EXPECT_EQ(sound.opens, 1);
    // The close came through the system menu's close command after the
    // sixth empty turn; each empty turn ran one frame.
    EXPECT_EQ(g_framesSeen, 5);
    // The loop ends with the window still standing; closing it is left to the fixture's TearDown.
    EXPECT_TRUE(IsWindow(MainWindowHandle()));
}

TEST_F(MainLoopTest, MinimisingMakesTheApplicationInactive) {
    InputMode::MakeCurrent(&Menu());
    ASSERT_TRUE(g_inputSystem.keyboard.Acquired());
    ShowWindow(MainWindowHandle(), kSwMinimize);
    // The test works out the new state from the window and applies it itself, so no turn of the
    // loop is needed between the two.
    SetAppActive(g_appWindow->ComputeActive());
    EXPECT_EQ(g_appState.active, 0);
    // One entry in the list: the sound system hears of the change once.
    EXPECT_EQ(sound.activeCalls, std::vector<bool>{false});
    EXPECT_FALSE(g_inputSystem.keyboard.Acquired());
    EXPECT_FALSE(g_inputSystem.mouse.Acquired());

    // Inactive and not resuming: no frame, a 100 ms sleep.
    g_appState.resumeInput = 0;
    const auto start = std::chrono::steady_clock::now();
    RunUpdatePhase();
    const auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(session.frames, 0);
    // 5 ms under the sleep, as the sleep and this clock need not agree to the millisecond.
    EXPECT_GE(slept, std::chrono::milliseconds(95));
    // The online client's work keeps frames running.
    session.busy = true;
    RunUpdatePhase();
    EXPECT_EQ(session.frames, 1);

    // Restoring brings the devices back and enters the current mode again.
    std::vector<std::string> log;
    RecordingMode mode{"mode", &log};
    InputMode::MakeCurrent(&mode);
    g_inputSystem.keyboard.SetWanted(true);
    // Drops whatever MakeCurrent logged, so that the list compared below holds only what the
    // restore caused.
    log.clear();
    ShowWindow(MainWindowHandle(), kSwRestore);
    SetAppActive(g_appWindow->ComputeActive());
    EXPECT_EQ(g_appState.active, 1);
    EXPECT_TRUE(g_inputSystem.keyboard.Acquired());
    EXPECT_EQ(log, std::vector<std::string>{"mode.OnEnter"});
    // The mode is a local and dies before TearDown runs, so it must stop being the current one
    // here.
    InputMode::MakeCurrent(nullptr);
}

TEST_F(MainLoopTest, ActivationMessagesKeepACount) {
    // SetUp has recorded one activation, so this message has one to take back and leaves the count
    // at 0.
    Send(kWmActivateApp, 0, 0);
    EXPECT_EQ(g_appWindow->activationCount, 0);
    EXPECT_EQ(g_appState.active, 0);
    Send(kWmActivateApp, 0, 0);  // no change: counted once
    EXPECT_EQ(g_appWindow->activationCount, 0);
    Send(kWmActivateApp, 1, 0);
    EXPECT_EQ(g_appWindow->activationCount, 1);
    EXPECT_EQ(g_appState.active, 1);
}

TEST_F(MainLoopTest, AResumedPhaseEmptiesTheQueues) {
    // This key is queued before the resume. The phase drops it, clears the flag so that the next
    // phase keeps its input, and still runs its frame.
    Send(kWmKeyDown, 'A', 1);
    g_appState.resumeInput = 1;
    RunUpdatePhase();
    EXPECT_EQ(g_inputQueues.keyWrite, 0);
    EXPECT_EQ(g_appState.resumeInput, 0);
    EXPECT_EQ(session.frames, 1);
}

TEST_F(MainLoopTest, AFailedRenderDeviceShowsTheVideoBoxAndQuits) {
    ResetMessageBoxRecord();
    RenderDevice().creationFailed = 1;
    RunUpdatePhase();
    EXPECT_EQ(session.frames, 0);
    const MessageBoxRecord box = LastMessageBox();
    EXPECT_EQ(box.count, 1u);
    EXPECT_EQ(box.flags, kMbIconError);
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the text and leaves the rest open.
    EXPECT_EQ(std::u16string(box.text).rfind(u"Cannot initialize video.\nCheck ", 0), 0u);
    Message m;
    // GetMessage returns 0 only for a quit message, so the phase has posted one after the box.
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 0);
}

TEST_F(MainLoopTest, TheClockStepsAcrossTheTickWrap) {
    SetTickCountOffset(0);
    const uint32_t now = GetTickCount();
    // Place the tick count 5 ms before the wrap.
    SetTickCountOffset(0xFFFFFFFBu - now);
    // With 0 stored there is no earlier frame to measure from, so the first Advance gives a step
    // of 0 instead of the whole tick count.
    g_appState.lastFrameTick = 0;
    AppClock::Advance();
    EXPECT_EQ(g_frameStep, 0.0);
    // From 0xFFFFFFFB, 20 ms more wrap the count round to about 15. The unsigned difference 15 -
    // 0xFFFFFFFB is still 20, so the step comes out near 0.02 s.
    Sleep(20);
    AppClock::Advance();
    EXPECT_LT(GetTickCount(), 1000u);
    EXPECT_GE(g_frameStep, 0.015);
    EXPECT_LT(g_frameStep, 1.0);
    // The game time began at 0 and the first step added nothing, so it equals the second step
    // alone.
    EXPECT_DOUBLE_EQ(g_gameTime, g_frameStep);
}

TEST_F(MainLoopTest, TheLimiterSleepsOnlyForWhatIsLeft) {
    using Clock = std::chrono::steady_clock;
    // Stamps the frame tick that Wait measures from.
    AppClock::Advance();
    auto start = Clock::now();
    FrameLimiter::Wait(0.0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5));
    // A frame that already took longer than the minimum.
    g_appState.lastFrameTick = GetTickCount() - 50;
    start = Clock::now();
    // 50 ms have passed of a minimum of 33.3, so nothing is left to sleep.
    FrameLimiter::Wait(1.0 / 30.0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5));

    // Frames paced at 1/30 s are never shorter than 28 ms on the frame
    // clock (the limiter leaves 5 ms for the wake-up).
    AppClock::Advance();
    auto last = Clock::now();
    for (int i = 0; i < 5; ++i) {
        FrameLimiter::Wait(1.0 / 30.0);
        AppClock::Advance();
        const auto now = Clock::now();
        EXPECT_GE(g_frameStep, 0.028);
        // The tick count moves in whole milliseconds, so the finer clock may show up to 1 ms less
        // than the 28 asked for above.
        EXPECT_GE(now - last, std::chrono::microseconds(27000));
        // A loose bound that only catches a runaway wait, since a busy machine may wake the thread
        // late.
        EXPECT_LT(now - last, std::chrono::milliseconds(200));
        last = now;
    }
}

TEST_F(MainLoopTest, DetailSettingsChooseTheRendererSwitches) {
    struct Case {
        int32_t details, texture;
        uint8_t grain;
        RenderQuality want;
    };
    // The wanted values stand in the order of the checks below. Texture 0 sets both skips, 1 only
    // the second, 2 and 7 neither. Film grain that is asked for at details 0 still comes out as 0.
    const Case cases[] = {
        {0, 0, 1, {1, 1, 0, 3, 0, 0, 0, 1, 0, 0, {1.0f, 1.0f}}},
        {1, 1, 1, {0, 1, 1, 2, 1, 1, 1, 0, 1, 1, {1.0f, 1.0f}}},
        {1, 2, 0, {0, 0, 1, 2, 1, 1, 0, 0, 1, 1, {1.0f, 1.0f}}},
        {5, 7, 1, {0, 0, 1, 1, 2, 1, 1, 0, 1, 1, {2.0f, 0.5f}}},
    };
    for (const Case& c : cases) {
        RenderQuality q;
        ApplyDetailSettings(DetailSettings{c.details, c.texture, c.grain, 1}, &q);
        EXPECT_EQ(q.textureSkip1, c.want.textureSkip1) << c.details << " " << c.texture;
        EXPECT_EQ(q.textureSkip2, c.want.textureSkip2);
        EXPECT_EQ(q.effectSwitch, c.want.effectSwitch);
        EXPECT_EQ(q.level, c.want.level);
        EXPECT_EQ(q.lightLevel, c.want.lightLevel);
        EXPECT_EQ(q.switchC, c.want.switchC);
        EXPECT_EQ(q.filmGrain, c.want.filmGrain);
        EXPECT_EQ(q.switchE, c.want.switchE);
        EXPECT_EQ(q.switchF, c.want.switchF);
        EXPECT_EQ(q.viewFlag, c.want.viewFlag);
        EXPECT_EQ(q.viewFactors[0], c.want.viewFactors[0]);
        EXPECT_EQ(q.viewFactors[1], c.want.viewFactors[1]);
    }
}

// Counts the calls the display code makes. The state of the device, such as created, fullScreen
// and its size, sits in inherited fields that a test sets by hand.
class CountingDevice : public RenderDeviceLink {
public:
    void Close() override {
        ++closes;
        // Display code that looks after a close must find no device, so a test that wants one
        // again sets this back to 1.
        created = 0;
    }
    void ReleaseDefaultPool() override { ++poolReleases; }
    // Writes at most capacity entries and returns how many it wrote, so a short array gets a
    // shortened list.
    int32_t ListResolutions(Resolution* out, int32_t capacity) override {
        const Resolution list[] = {{800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}};
        int32_t n = 0;
        for (const Resolution& r : list)
            if (n < capacity) out[n++] = r;
        return n;
    }
    // Offers 60 for each resolution, which is the frequency StartDisplay is expected to write into
    // the settings.
    void ListRefreshRates(const Resolution&, uint32_t* frequency) override { *frequency = 60; }
    void ApplyDetails(const DetailSettings& details) override {
        ++detailApplies;
        applied = details;
    }
    int closes = 0, poolReleases = 0, detailApplies = 0;
    DetailSettings applied;
};

TEST_F(MainLoopTest, StartDisplayChangesTheModeOnlyWhenItMust) {
    CountingDevice device;
    SetRenderDeviceLink(&device);
    session.firstFrame = false;
    g_displaySettings.fullScreen = 1;
    EXPECT_FALSE(StartDisplay());  // before the first frame: never
    EXPECT_EQ(device.closes, 0);

    session.firstFrame = true;
    g_displaySettings.fullScreen = 0;
    device.textureDetail = 2;
    EXPECT_FALSE(StartDisplay());  // windowed to windowed
    EXPECT_EQ(device.poolReleases, 0);
    // The device still has texture detail 2. That difference alone releases the default pool; the
    // device stays open and the result stays false, as the mode has not changed.
    g_detailSettings.textureDetails = 1;
    EXPECT_FALSE(StartDisplay());
    EXPECT_EQ(device.poolReleases, 1);
    EXPECT_EQ(device.closes, 0);

    // 1100x800 is not on the device's list. 1280x720 is too wide, so the choice falls to 1024x768,
    // the larger of the two that fit, and the settings are overwritten with it.
    g_displaySettings = DisplaySettings{1, 1100, 800, 0, 0, 32, 0};
    EXPECT_TRUE(StartDisplay());
    EXPECT_EQ(device.closes, 1);
    EXPECT_EQ(g_displaySettings.width, 1024u);
    EXPECT_EQ(g_displaySettings.height, 768u);
    EXPECT_EQ(g_displaySettings.frequency, 60u);
    EXPECT_EQ(session.frameResets, 1);
    // A mode change asks for a resume, so the next update phase empties the input queues.
    EXPECT_EQ(g_appState.resumeInput, 1);
    // The sound system gets a single update with a step of 0, so no time passes for it through the
    // change.
    EXPECT_EQ(sound.updates, std::vector<double>{0.0});
    EXPECT_FLOAT_EQ(g_screenMetrics.clientWidth, static_cast<float>(GetSystemMetrics(kSmCxScreen)));
    SetRenderDeviceLink(nullptr);
}

TEST_F(MainLoopTest, StartDisplayHandsTheDetailSettingsToTheDevice) {
    CountingDevice device;
    SetRenderDeviceLink(&device);
    // The values differ from those of the second round, so the copy kept by the device shows which
    // call it came from.
    g_detailSettings = DetailSettings{0, 1, 0, 1};
    session.firstFrame = false;
    EXPECT_FALSE(StartDisplay());  // at start-up too, before the first frame
    EXPECT_EQ(device.detailApplies, 1);
    EXPECT_EQ(device.applied.details, 0);
    EXPECT_EQ(device.applied.textureDetails, 1);
    EXPECT_EQ(device.applied.filmGrain, 0);

    session.firstFrame = true;
    g_detailSettings = DetailSettings{1, 1, 1, 1};
    // Equal to the texture setting above, so no pool release is due.
    device.textureDetail = 1;
    EXPECT_FALSE(StartDisplay());  // nothing to change but the details
    EXPECT_EQ(device.detailApplies, 2);
    EXPECT_EQ(device.applied.details, 1);
    EXPECT_EQ(device.applied.filmGrain, 1);
    SetRenderDeviceLink(nullptr);
}

// A full-screen device owns the display's mode: the desktop follows it while
// the device lives and has its own back when the device closes. A mode the
// desktop does not offer is logged once, not asked for at every frame.
TEST_F(MainLoopTest, TheDesktopFollowsAFullScreenDevicesMode) {
    CountingDevice device;
    SetRenderDeviceLink(&device);
    device.monitor = 1;
    device.created = 1;
    device.fullScreen = 1;
    device.width = 1280;
    device.height = 720;
    device.colourBits = 32;
    device.frequency = 60;
    // This call makes the desktop follow the device; setting the fields alone changes nothing.
    UpdateDisplayMetrics();
    DisplayMode now;
    ASSERT_TRUE(EnumDisplaySettings(kEnumCurrentSettings, &now));
    EXPECT_EQ(now, (DisplayMode{1280, 720, 32, 60}));
    EXPECT_FLOAT_EQ(g_screenMetrics.monitorWidth, 1280.0f);

    DisplayShutdown();
    ASSERT_TRUE(EnumDisplaySettings(kEnumCurrentSettings, &now));
    // 1920 is the width of the fixture's virtual monitor, the mode from before the device took
    // over.
    EXPECT_EQ(now.width, 1920u);

    device.created = 1;
    device.fullScreen = 0;  // windowed: the desktop's mode stays
    UpdateDisplayMetrics();
    ASSERT_TRUE(EnumDisplaySettings(kEnumCurrentSettings, &now));
    EXPECT_EQ(now.width, 1920u);

    device.fullScreen = 1;
    device.width = 1000;
    device.height = 700;
    {
        // Records only within this block, so error lines from the shut-down below are not caught.
        test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
        UpdateDisplayMetrics();
        UpdateDisplayMetrics();
        EXPECT_EQ(log.Texts(),
                  std::vector<std::string>{"display mode 1000x700 32 bits 60 Hz: error -2"});
    }
    ASSERT_TRUE(EnumDisplaySettings(kEnumCurrentSettings, &now));
    // The refused mode leaves the desktop as it was.
    EXPECT_EQ(now.width, 1920u);
    DisplayShutdown();
    SetRenderDeviceLink(nullptr);
}

// The clip goes when the application goes inactive, and at shut-down with
// the window.
TEST_F(MainLoopTest, TheCursorClipIsFreedOnDeactivationAndAtClose) {
    // The whole virtual monitor, which is what GetClipCursor reports when no clip is set.
    const Rect screen{0, 0, 1920, 1080};
    Rect area;
    ASSERT_TRUE(GetWindowRect(MainWindowHandle(), &area));
    // If the window covered the screen, a clip that was never freed would look the same as none
    // and the checks below would prove nothing.
    ASSERT_NE(area, screen);
    Rect clip;
    ClipCursor(&area);
    SetAppActive(false);
    ASSERT_TRUE(GetClipCursor(&clip));
    EXPECT_EQ(clip, screen);

    // Active again, so that only the close can free the second clip.
    SetAppActive(true);
    ClipCursor(&area);
    // TearDown closes the window once more, so CloseAppWindow has to stand being called twice.
    CloseAppWindow();
    ASSERT_TRUE(GetClipCursor(&clip));
    EXPECT_EQ(clip, screen);
}

// 1600x900 goes down to 1024x768 because 1920x1080 is larger. 640x480 lies below the whole list,
// has nothing smaller to take and gets 800x600.
TEST(Resolutions, TheClosestIsTheSameTheNextSmallerOrTheSmallest) {
    const Resolution list[] = {{800, 600}, {1024, 768}, {1920, 1080}};
    struct Case {
        Resolution in, out;
    } cases[] = {{{1024, 768}, {1024, 768}},
                 {{1600, 900}, {1024, 768}},
                 {{640, 480}, {800, 600}},
                 {{4000, 3000}, {1920, 1080}}};
    for (const Case& c : cases) {
        // The search overwrites its argument, so it works on a copy.
        Resolution r = c.in;
        FindClosestResolution(list, 3, &r);
        EXPECT_EQ(r.width, c.out.width);
        EXPECT_EQ(r.height, c.out.height);
    }
}

}  // namespace

namespace {

using test_input::InputTest;

class PumpTest : public InputTest {};

int g_pumped = 0;
// Creating and destroying the window sends messages through here too. They need the default
// handling, so only the user message is counted and everything is passed on.
intptr_t CountingProc(WindowHandle w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == kWmUser) ++g_pumped;
    return DefWindowProc(w, message, wParam, lParam);
}

TEST_F(PumpTest, PumpingDispatchesAndLeavesAQuitForTheMainLoop) {
    g_pumped = 0;
    WindowClass c;
    c.procedure = &CountingProc;
    c.name = u"PumpTest";
    RegisterWindowClass(c, true);
    WindowHandle w = CreateWindowEx(0, u"PumpTest", u"", kWsPopup, 0, 0, 10, 10, nullptr, nullptr,
                                    0, nullptr, true);
    ASSERT_NE(w, nullptr);
    // Posted messages only queue up; the procedure does not see them before the pump dispatches
    // them.
    PostMessage(w, kWmUser, 0, 0);
    PostMessage(w, kWmUser, 0, 0);
    PumpMessages();
    EXPECT_EQ(g_pumped, 2);
    // A close while a scene loads: the loop still sees the quit afterwards.
    PostQuitMessage(3);
    // If the pump swallowed the quit, the GetMessage below would find an empty queue and block.
    PumpMessages();
    Message m;
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 0);
    // The exit code given to PostQuitMessage must survive the pump as well.
    EXPECT_EQ(m.wParam, 3u);
    // The window goes first, as a class cannot be unregistered while a window of it exists.
    DestroyWindow(w);
    UnregisterWindowClass(u"PumpTest");
}

TEST_F(PumpTest, TheCursorFollowsTheModeAndTheMenuHold) {
    SetCursorPos(50, 50);
    InputMode::MakeCurrent(&Menu());
    Menu().pointerHoldState = kPointerHeld;
    UpdateCursorVisibility();
    EXPECT_EQ(GetCursor(), g_appWindow->holdCursor);
    Menu().pointerHoldState = kPointerFlows;
    UpdateCursorVisibility();
    EXPECT_EQ(GetCursor(), g_appWindow->pointerCursor);
    // The flag hides the cursor while the menu is the current mode.
    Menu().cursorFlag = 1;
    UpdateCursorVisibility();
    EXPECT_EQ(g_appWindow->cursorShown, 0);
    Menu().cursorFlag = 0;
    InputMode::MakeCurrent(nullptr);
    UpdateCursorVisibility();
    EXPECT_EQ(g_appWindow->cursorShown, 1);
    // With no current mode the cursor is the window class's own, not one of the menu's two.
    EXPECT_EQ(GetCursor(), g_appWindow->classCursor);
}

}  // namespace
