/*
 * Drives windows, messages, monitors, the cursor, message boxes and the clipboard through the
 * headless backend, then tries the SDL backend without a usable display and with one. Two window
 * procedures log what they receive in one global list, so a case clears the list, makes its calls
 * and then counts or indexes the entries. A message that is sent lands in the list during the call
 * itself, while a posted one waits in the thread's queue until the case takes it out and
 * dispatches it. The backend has to be selected before monitors, classes or windows are set up,
 * and windows are destroyed before their class is unregistered.
 */
#include "platform/desktop/desktop.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"

using namespace platform;

namespace {

// The window is not kept, so entries from several windows cannot be told apart.
struct Seen {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// Shared by both procedures without a lock: windows that log here must get their messages on the
// test's own thread.
std::vector<Seen> g_seen;

// Logs before forwarding, so messages that the default handling sends in turn come later in the
// list: a close stands before the destroy it leads to.
intptr_t RecordingProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    g_seen.push_back({message, wParam, lParam});
    return DefWindowProc(window, message, wParam, lParam);
}

// Counts over all logging windows since the list was last cleared; each comparison adds 0 or 1.
int Count(uint32_t message) {
    int n = 0;
    for (const Seen& s : g_seen) n += s.message == message;
    return n;
}

class Desktop : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Headless));
        MonitorInfo one;
        one.monitor = Rect{0, 0, 1920, 1080};
        // The work area ends 40 above the monitor's bottom (1080 - 1040). The display mode case
        // counts on this strip.
        one.work = Rect{0, 0, 1920, 1040};
        one.primary = true;
        SetVirtualMonitors(&one, 1);
        WindowClass c;
        c.procedure = &RecordingProc;
        c.name = u"DesktopTest";
        c.cursor = LoadCursor(0, kIdcArrow);
        RegisterWindowClass(c, true);
        // The list outlives each case, so it is emptied here. The loop below also takes out
        // messages still queued from an earlier case, without dispatching them.
        g_seen.clear();
        Message m;
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) {
        }
    }
    void TearDown() override {
        // Handles still listed here are destroyed before their class goes. A case that destroys
        // its windows itself clears the list, so that no dead handle is used again.
        for (WindowHandle w : windows_) DestroyWindow(w);
        UnregisterWindowClass(u"DesktopTest");
        // The setting is not tied to a window: without this, the count of 3 that one case sets
        // would carry over into the next.
        SetHeadlessAutoClose(0);
    }
    // Takes edges and passes on a position and a size: {10, 20, 330, 260} becomes 320 by 240 at
    // (10, 20). A failed creation returns null and is not listed, so callers check the result.
    WindowHandle Make(uint32_t style = kWsPopup | kWsSysMenu, Rect r = Rect{10, 20, 330, 260}) {
        WindowHandle w = CreateWindowEx(0, u"DesktopTest", u"title", style, r.left, r.top,
                                        r.Width(), r.Height(), nullptr, nullptr, 0, nullptr, true);
        if (w != nullptr) windows_.push_back(w);
        return w;
    }
    std::vector<WindowHandle> windows_;
};

TEST_F(Desktop, CreationSendsItsMessagesInOrderAndDestroyEndsTheHandle) {
    WindowHandle w = Make();
    ASSERT_NE(w, nullptr);
    // The lines below index entries 0 to 4, so a shorter list has to stop the case here. Further
    // messages are allowed.
    ASSERT_GE(g_seen.size(), 5u);
    EXPECT_EQ(g_seen[0].message, kWmGetMinMaxInfo);
    EXPECT_EQ(g_seen[1].message, kWmNcCreate);
    EXPECT_EQ(g_seen[2].message, kWmCreate);
    EXPECT_EQ(g_seen[3].message, kWmSize);
    // The size message carries the client size, 330 - 10 by 260 - 20. This style has no frame, so
    // it equals the window's size.
    EXPECT_EQ(g_seen[3].lParam, MakeLParam(320, 240));
    EXPECT_EQ(g_seen[4].message, kWmMove);
    EXPECT_TRUE(IsWindowUnicode(w));
    Rect r;
    ASSERT_TRUE(GetWindowRect(w, &r));
    EXPECT_EQ(r, (Rect{10, 20, 330, 260}));
    ASSERT_TRUE(GetClientRect(w, &r));
    EXPECT_EQ(r, (Rect{0, 0, 320, 240}));
    EXPECT_FALSE(IsWindowVisible(w));

    // From here on only the messages of the destruction are counted.
    g_seen.clear();
    ASSERT_TRUE(DestroyWindow(w));
    windows_.clear();
    EXPECT_EQ(Count(kWmDestroy), 1);
    EXPECT_EQ(Count(kWmNcDestroy), 1);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(PostMessage(w, kWmUser, 0, 0));
    EXPECT_EQ(CreateWindowEx(0, u"NoSuchClass", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, 0,
                             nullptr, true),
              nullptr);
}

// The pointer capture goes with its window: a later window made at the
// freed record's address must not find itself holding it.
TEST_F(Desktop, DestroyingTheCaptureWindowEndsTheCapture) {
    WindowHandle other = Make();
    WindowHandle w = Make();
    ASSERT_NE(w, nullptr);
    SetCapture(w);
    // Destroying a window that does not hold the capture must leave it where it is; only the
    // holder's end clears it.
    DestroyWindow(other);
    EXPECT_EQ(GetCapture(), w);
    ASSERT_TRUE(DestroyWindow(w));
    windows_.clear();
    EXPECT_EQ(GetCapture(), nullptr);
    ReleaseCapture();
}

// A procedure that destroys its window while it is being made: no handle
// of the freed window comes back.
uint32_t g_destroyOn = 0;

// After destroying the window it must not fall through to the default procedure, as the handle is
// dead by then. The destruction calls this procedure again with its own messages, which differ
// from the chosen one and so take the default path.
intptr_t DestroyingProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    g_seen.push_back({message, wParam, lParam});
    if (message == g_destroyOn) {
        DestroyWindow(window);
        // These results mean "go on creating": 0 would refuse at kWmNcCreate, and 0 accepts at
        // kWmCreate. The null handle must therefore come from noticing the destruction, not from a
        // refusal.
        return message == kWmNcCreate ? 1 : 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

TEST_F(Desktop, AWindowDestroyedWhileBeingMadeIsNotHandedOut) {
    WindowClass c;
    c.procedure = &DestroyingProc;
    c.name = u"DestroyingTest";
    ASSERT_NE(RegisterWindowClass(c, true), 0);
    for (uint32_t message : {kWmNcCreate, kWmCreate, kWmSize, kWmMove}) {
        g_destroyOn = message;
        g_seen.clear();
        EXPECT_EQ(CreateWindowEx(0, u"DestroyingTest", nullptr, kWsPopup, 0, 0, 10, 10, nullptr,
                                 nullptr, 0, nullptr, true),
                  nullptr)
            << message;
        // Exactly one: the window was fully torn down, and creation did not tear it down again on
        // its way out.
        EXPECT_EQ(Count(kWmNcDestroy), 1) << message;
    }
    // No creation message is 0, so the same class now makes a window that lasts.
    g_destroyOn = 0;
    WindowHandle kept = CreateWindowEx(0, u"DestroyingTest", nullptr, kWsPopup, 0, 0, 10, 10,
                                       nullptr, nullptr, 0, nullptr, true);
    ASSERT_NE(kept, nullptr);
    windows_.push_back(kept);
    DestroyWindow(kept);
    windows_.clear();
    EXPECT_TRUE(UnregisterWindowClass(u"DestroyingTest"));
}

TEST_F(Desktop, PostedMessagesComeInOrderAndQuitComesLast) {
    WindowHandle w = Make();
    PostMessage(w, kWmUser + 1, 1, 0);
    // Posted between two ordinary messages, yet it is delivered only once both are gone. The 7
    // comes back as the quit message's wParam.
    PostQuitMessage(7);
    PostMessage(w, kWmUser + 2, 2, 0);
    Message m;
    // Looking does not take.
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, kPeekNoRemove));
    EXPECT_EQ(m.message, kWmUser + 1);
    // A range filter skips over what it does not want.
    ASSERT_TRUE(PeekMessage(&m, nullptr, kWmUser + 2, kWmUser + 2, kPeekRemove));
    // The later message was taken ahead of the older one, which stays queued and is what
    // GetMessage returns next.
    EXPECT_EQ(m.wParam, 2u);
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, kWmUser + 1);
    g_seen.clear();
    DispatchMessage(&m);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].wParam, 1u);
    // GetMessage returns 0 for the quit message and 1 for the others, which is what ends a message
    // loop.
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 0);
    EXPECT_EQ(m.message, kWmQuit);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
}

TEST_F(Desktop, AnotherThreadWakesAWaitingGetMessage) {
    // Read here because the same call inside the lambda would give the poster's id.
    const uint32_t self = CurrentThreadId();
    std::thread poster([self] {
        // Gives this thread time to start waiting. If it is slower than that, the message is
        // simply queued first and the case still holds.
        Sleep(20);
        PostThreadMessage(self, kWmUser + 5, 55, 0);
    });
    Message m;
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, kWmUser + 5);
    EXPECT_EQ(m.window, nullptr);
    poster.join();
}

TEST_F(Desktop, SystemMenuCloseGoesThroughTheSystemCommandToDestroy) {
    WindowHandle w = Make();
    MenuHandle menu = GetSystemMenu(w, false);
    // Seven items have positions 0 to 6, so the separator and the close item checked below are the
    // last two.
    ASSERT_EQ(GetMenuItemCount(menu), 7);
    EXPECT_EQ(GetMenuItemId(menu, 5), 0u);  // the separator
    EXPECT_EQ(GetMenuItemId(menu, 6), kScClose);
    // By command: kScMove is an item's id here, not its position.
    ASSERT_TRUE(DeleteMenu(menu, kScMove, kMfByCommand));
    EXPECT_FALSE(ChooseSystemMenuItem(w, kScMove));
    ASSERT_TRUE(ChooseSystemMenuItem(w, kScClose));
    Message m;
    // The choice is posted rather than sent, so nothing closes until the message is dispatched.
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
    EXPECT_EQ(m.message, kWmSysCommand);
    EXPECT_EQ(m.wParam, kScClose);
    DispatchMessage(&m);
    // The default procedure closes and destroys.
    EXPECT_EQ(Count(kWmClose), 1);
    EXPECT_FALSE(IsWindow(w));
    windows_.clear();
}

TEST_F(Desktop, PlacementShowAndMinimise) {
    WindowHandle w = Make();
    g_seen.clear();
    ASSERT_TRUE(
        SetWindowPos(w, kHwndNoTopMost, 0, 0, 0, 0, kSwpNoMove | kSwpNoSize | kSwpShowWindow));
    EXPECT_TRUE(IsWindowVisible(w));
    // Showing alone, with position and size held by the flags, sends no such message; the real
    // move below sends one.
    EXPECT_EQ(Count(kWmWindowPosChanged), 0);
    ASSERT_TRUE(SetWindowPos(w, nullptr, 100, 50, 640, 480, kSwpNoZOrder));
    EXPECT_EQ(Count(kWmWindowPosChanged), 1);
    Rect r;
    GetWindowRect(w, &r);
    // Right is 100 + 640 and bottom is 50 + 480.
    EXPECT_EQ(r, (Rect{100, 50, 740, 530}));
    ShowWindow(w, kSwMinimize);
    EXPECT_TRUE(IsIconic(w));
    ShowWindow(w, kSwRestore);
    EXPECT_FALSE(IsIconic(w));
    SetWindowText(w, u"caption");
    char16_t text[16];
    // The length leaves out the terminating zero, which is also written to the buffer.
    EXPECT_EQ(GetWindowText(w, text, 16), 7);
    EXPECT_EQ(std::u16string(text), u"caption");
}

TEST_F(Desktop, VirtualMonitorsTellTheWindowsWhatChanged) {
    WindowHandle w = Make();
    g_seen.clear();
    MonitorInfo two[2];
    two[0].monitor = Rect{0, 0, 1920, 1080};
    two[0].work = Rect{0, 60, 1920, 1080};  // the task bar moved to the top
    two[1].monitor = Rect{1920, 0, 3200, 1024};
    two[1].work = two[1].monitor;
    two[1].primary = false;
    two[0].primary = true;
    ASSERT_TRUE(SetVirtualMonitors(two, 2));
    // Both the work area and the set of monitors changed, and the single window hears of each
    // once.
    EXPECT_EQ(Count(kWmWinIniChange), 1);
    EXPECT_EQ(Count(kWmDisplayChange), 1);
    EXPECT_EQ(GetWorkArea(), (Rect{0, 60, 1920, 1080}));
    MonitorHandle handles[kMaxMonitors];
    MonitorInfo infos[kMaxMonitors];
    ASSERT_EQ(EnumDisplayMonitors(handles, infos, kMaxMonitors), 2);
    EXPECT_TRUE(infos[0].primary);
    EXPECT_EQ(infos[1].monitor, (Rect{1920, 0, 3200, 1024}));
    SetWindowPos(w, nullptr, 2000, 10, 300, 300, kSwpNoZOrder);
    // The window spans 2000 to 2300, wholly inside the second monitor's 1920 to 3200.
    EXPECT_EQ(MonitorFromWindow(w), handles[1]);
    // The screen metric covers the primary monitor only, not the 3200 of both together.
    EXPECT_EQ(GetSystemMetrics(kSmCxScreen), 1920);
}

TEST_F(Desktop, DisplayModesSwitchThePrimaryMonitor) {
    const DisplayMode modes[] = {{1920, 1080, 32, 60}, {1280, 720, 32, 60}};
    SetVirtualDisplayModes(modes, 2);
    Make();
    g_seen.clear();
    DisplayMode m;
    ASSERT_TRUE(EnumDisplaySettings(1, &m));
    EXPECT_EQ(m, modes[1]);
    EXPECT_FALSE(EnumDisplaySettings(2, &m));
    DisplayMode odd{1000, 1000, 32, 60};
    EXPECT_EQ(ChangeDisplaySettings(&odd), kDispChangeBadMode);
    EXPECT_EQ(ChangeDisplaySettings(&modes[1]), kDispChangeSuccessful);
    // The refused mode before it sent nothing, so the count is still one.
    EXPECT_EQ(Count(kWmDisplayChange), 1);
    EXPECT_EQ(GetSystemMetrics(kSmCxScreen), 1280);
    // The 40 high strip from SetUp is kept at the new height, giving 680.
    EXPECT_EQ(GetWorkArea().bottom, 720 - 40);
    ASSERT_TRUE(EnumDisplaySettings(kEnumCurrentSettings, &m));
    EXPECT_EQ(m, modes[1]);
    // Null goes back to the mode from before the switch.
    EXPECT_EQ(ChangeDisplaySettings(nullptr), kDispChangeSuccessful);
    EXPECT_EQ(GetSystemMetrics(kSmCxScreen), 1920);
}

TEST_F(Desktop, CursorCountClipAndShape) {
    // The count may start anywhere, so only the step between two calls is checked.
    const int32_t start = ShowCursor(true);
    EXPECT_EQ(ShowCursor(false), start - 1);
    SetCursorPos(5000, 5000);
    Rect clip{10, 10, 110, 60};
    ClipCursor(&clip);
    Point p;
    GetCursorPos(&p);
    // Setting the clip pulls the cursor in at once. Right and bottom are exclusive, so it stops at
    // 110 - 1 and 60 - 1.
    EXPECT_EQ(p.x, 109);
    EXPECT_EQ(p.y, 59);
    Rect held;
    ASSERT_TRUE(GetClipCursor(&held));
    EXPECT_EQ(held, clip);
    ClipCursor(nullptr);
    // Free, the cursor may go anywhere on the screen.
    ASSERT_TRUE(GetClipCursor(&held));
    EXPECT_EQ(held, (Rect{0, 0, 1920, 1080}));
    SetCursorPos(5000, 5000);
    GetCursorPos(&p);
    EXPECT_EQ(p.x, 5000);
    const CursorHandle arrow = LoadCursor(0, kIdcArrow);
    EXPECT_EQ(arrow, LoadCursor(0, kIdcArrow));
    // Cleared first, so that the arrow found below must have been set by the default procedure.
    SetCursor(0);
    WindowHandle w = Make();
    // The default procedure sets the class cursor.
    DefWindowProc(w, kWmSetCursor, 0, 0);
    EXPECT_EQ(GetCursor(), arrow);
}

// Nobody is there to close a box: it answers at once, and says what it would
// have shown on standard error.
TEST_F(Desktop, MessageBoxesAreRecordedNotShown) {
    // The record lasts between cases; without the reset the count of 1 below would depend on
    // earlier boxes.
    ResetMessageBoxRecord();
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox(nullptr, u"Cannot initialize video.", u"game", kMbIconError), kIdOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "message box: game: Cannot initialize video.\n");
    const MessageBoxRecord r = LastMessageBox();
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.flags, kMbIconError);
    EXPECT_EQ(std::u16string(r.text), u"Cannot initialize video.");
    EXPECT_EQ(std::u16string(r.caption), u"game");
}

TEST_F(Desktop, ClipboardKeepsFormatsUntilEmptied) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    const char text[] = "hello";
    // The size is 6 with the terminating zero, which the string comparison further down needs.
    ASSERT_TRUE(SetClipboardData(kCfText, text, sizeof(text)));
    const uint32_t jpeg = RegisterClipboardFormat("jpeg_file");
    EXPECT_GE(jpeg, 0xC000u);
    // Format names are matched without regard to case, so the same id comes back.
    EXPECT_EQ(RegisterClipboardFormat("JPEG_FILE"), jpeg);
    ASSERT_TRUE(SetClipboardData(jpeg, "\xFF\xD8", 2));
    // Another thread cannot open it meanwhile.
    bool otherOpened = true;
    // Joined at once, so the attempt is over while this thread still holds the clipboard, and the
    // captured variable outlives the thread.
    std::thread([&] { otherOpened = OpenClipboard(nullptr); }).join();
    EXPECT_FALSE(otherOpened);
    ASSERT_TRUE(CloseClipboard());

    EXPECT_TRUE(IsClipboardFormatAvailable(kCfText));
    ASSERT_TRUE(OpenClipboard(nullptr));
    size_t size = 0;
    const char* got = static_cast<const char*>(GetClipboardData(kCfText, &size));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(size, sizeof(text));
    EXPECT_STREQ(got, "hello");
    // Emptying drops every format, so the registered one is gone too although the clipboard is
    // still open.
    EmptyClipboard();
    EXPECT_EQ(GetClipboardData(jpeg, &size), nullptr);
    CloseClipboard();
    // Closed: no data.
    EXPECT_EQ(GetClipboardData(kCfText, &size), nullptr);
}

TEST_F(Desktop, HeadlessAutoCloseSendsTheCloseCommandAfterTheFrames) {
    WindowHandle w = Make();
    // Counts looks that find the queue empty, including those that do not remove. The third still
    // returns false, because the command is posted only after that look came up empty.
    SetHeadlessAutoClose(3);
    Message m;
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPeekNoRemove));
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPeekNoRemove));
    // The third empty look posts the close command.
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPeekNoRemove));
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
    EXPECT_EQ(m.window, w);
    EXPECT_EQ(m.message, kWmSysCommand);
    EXPECT_EQ(m.wParam, kScClose);
}

TEST(DesktopSettings, HeadlessFramesComeFromTheEnvironment) {
    unsetenv("GAME_HEADLESS_FRAMES");
    EXPECT_EQ(HeadlessFramesSetting(), kDefaultHeadlessFrames);
    setenv("GAME_HEADLESS_FRAMES", "10", 1);
    EXPECT_EQ(HeadlessFramesSetting(), 10u);
    setenv("GAME_HEADLESS_FRAMES", "ten", 1);
    // Text that is not a number falls back to the default, as an unset variable does.
    EXPECT_EQ(HeadlessFramesSetting(), kDefaultHeadlessFrames);
    unsetenv("GAME_HEADLESS_FRAMES");
}

// DISPLAY names an X server that is not there (the other display settings
// are put aside for the case and restored after it).
class UnopenableDisplay : public testing::Test {
protected:
    void SetUp() override {
        // The values are copied into strings before unsetenv, which may invalidate the pointers
        // getenv returned.
        for (const char* name : kNames)
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
        for (const char* name : kNames) unsetenv(name);
        setenv("DISPLAY", ":65123", 1);
    }
    void TearDown() override {
        // A variable that was not set before has no saved entry, so the made-up DISPLAY must be
        // removed and not just overwritten.
        unsetenv("DISPLAY");
        for (const auto& [name, value] : saved_) setenv(name, value.c_str(), 1);
        SelectDesktopBackend(DesktopBackend::Headless);
    }

private:
    static constexpr const char* kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    std::vector<std::pair<const char*, std::string>> saved_;
};

// SDL2 would go on with its offscreen driver, whose windows nobody sees or
// closes, so a game would run on unseen for good. The desktop is headless
// instead, and closes itself.
TEST_F(UnopenableDisplay, IsNoDisplay) {
    EXPECT_FALSE(SelectDesktopBackend(DesktopBackend::Sdl));
    ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Auto));
    EXPECT_EQ(CurrentDesktopBackend(), DesktopBackend::Headless);
}

// The refused backend lets go of SDL's video subsystem once, as it took it
// once: another holder of the subsystem (here the test, as a tool that
// drives SDL itself) keeps it.
TEST_F(UnopenableDisplay, LeavesSdlVideoToItsOtherHolders) {
    // SDL counts the holders of a subsystem, and this is the test's own hold. One release too many
    // by the backend would show in the check after the refusal, one too few in the last check.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    EXPECT_FALSE(SelectDesktopBackend(DesktopBackend::Sdl));
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

// A real window through SDL2, under a virtual X server (see the CTest entry
// that runs this case under xvfb-run).
TEST(DesktopXvfb, RealWindowMovesAndClosesThroughTheSystemCommand) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) GTEST_SKIP() << "no display: runs under xvfb-run";
    ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Sdl));
    // Static because a lambda used as a plain function pointer cannot capture; both procedures
    // below add to it.
    static int closes = 0;
    WindowClass c;
    c.procedure = [](WindowHandle w, uint32_t message, uintptr_t wParam,
                     intptr_t lParam) -> intptr_t {
        // The low four bits of a system command's wParam are not part of the command, so they are
        // masked off before comparing.
        if (message == kWmSysCommand && (wParam & 0xFFF0) == kScClose) {
            ++closes;
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProc(w, message, wParam, lParam);
    };
    c.name = u"XvfbTest";
    ASSERT_NE(RegisterWindowClass(c, true), 0);
    WindowHandle w = CreateWindowEx(0, u"XvfbTest", u"xvfb", kWsPopup | kWsSysMenu, 40, 30, 320,
                                    200, nullptr, nullptr, 0, nullptr, true);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(NativeWindowOf(w), nullptr);
    ShowWindow(w, kSwShow);
    ASSERT_TRUE(SetWindowPos(w, nullptr, 100, 80, 400, 300, kSwpNoZOrder));
    // The X server applies the move asynchronously: pump until it shows.
    Rect r;
    Message m;
    // Waits up to 200 times 10 ms, about two seconds. Running out of tries shows as a wrong
    // rectangle in the check after the loop.
    for (int i = 0; i < 200; ++i) {
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) DispatchMessage(&m);
        GetWindowRect(w, &r);
        if (r == (Rect{100, 80, 500, 380})) break;
        Sleep(10);
    }
    EXPECT_EQ(r, (Rect{100, 80, 500, 380}));
    MonitorInfo info;
    ASSERT_TRUE(GetMonitorInfo(1, &info));
    EXPECT_GT(info.monitor.Width(), 0);

    // The pointer moved into the window arrives as a mouse message in
    // window coordinates.
    static Point lastMove{-1, -1};
    // This replaces the class procedure for the window, so it has to repeat the close handling or
    // the final loop would never get its quit message.
    SetWindowProc(
        w, [](WindowHandle w, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
            if (message == kWmMouseMove) lastMove = Point{LowWord(lParam), HighWord(lParam)};
            if (message == kWmSysCommand && (wParam & 0xFFF0) == kScClose) {
                ++closes;
                PostQuitMessage(0);
                return 0;
            }
            return DefWindowProc(w, message, wParam, lParam);
        });
    ASSERT_TRUE(SetCursorPos(150, 120));
    // A negative x means that no mouse message has arrived yet.
    for (int i = 0; i < 200 && lastMove.x < 0; ++i) {
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) DispatchMessage(&m);
        Sleep(10);
    }
    // The screen position (150, 120) less the window's corner (100, 80).
    EXPECT_EQ(lastMove.x, 50);
    EXPECT_EQ(lastMove.y, 40);
    Point pointer;
    ASSERT_TRUE(GetCursorPos(&pointer));
    EXPECT_EQ(pointer.x, 150);
    EXPECT_EQ(pointer.y, 120);

    ASSERT_TRUE(ChooseSystemMenuItem(w, kScClose));
    int32_t got;
    while ((got = GetMessage(&m, nullptr, 0, 0)) != 0) DispatchMessage(&m);
    EXPECT_EQ(closes, 1);
    // The procedure answered the close command only by quitting, so the window still exists and is
    // destroyed here.
    EXPECT_TRUE(DestroyWindow(w));
}

}  // namespace
