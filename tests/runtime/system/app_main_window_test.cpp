/*
 * Tests the main window against a headless desktop with virtual monitors, so placement, system
 * commands and the cursor can be checked without a real screen. The fixture installs two monitors
 * and empties the message queue before each test; a test then creates the window and drives it by
 * messages or direct calls. Monitors, cursor and show count are shared desktop state, which is why
 * tests reset them or measure against a starting value.
 */
#include "runtime/system/app_main_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace runtime;

using namespace platform;

namespace {

// Counts position changes and still passes each message on, so the window behaves as usual while
// being observed.
class CountingWindow : public AppMainWindow {
public:
    intptr_t WindowProc(WindowHandle window, uint32_t message, uintptr_t wParam,
                        intptr_t lParam) override {
        if (message == kWmWindowPosChanged) ++placements;
        return AppMainWindow::WindowProc(window, message, wParam, lParam);
    }
    int placements = 0;
};

MonitorInfo Monitor(Rect monitor, Rect work, bool primary) {
    MonitorInfo m;
    m.monitor = monitor;
    m.work = work;
    m.primary = primary;
    return m;
}

class MainWindow : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Headless));
        // The monitors lie side by side, and the primary one loses 40 rows to its work area, so a
        // work-area rectangle cannot be mistaken for a full one.
        const MonitorInfo two[] = {Monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true),
                                   Monitor({1920, 0, 3200, 1024}, {1920, 0, 3200, 1024}, false)};
        SetVirtualMonitors(two, 2);
        Message m;
        // Messages left by an earlier test would upset the loops that count or expect messages,
        // and a leftover quit would end GetMessage at once.
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) {
        }
    }
    void TearDown() override {
        if (window_.Window() != nullptr) DestroyWindow(window_.Window());
    }
    CountingWindow window_;
};

TEST_F(MainWindow, CreateCoversTheWorkAreaAndKeepsOnlyTheCloseItem) {
    ASSERT_TRUE(window_.Create());
    WindowHandle w = window_.Window();
    Rect r;
    GetWindowRect(w, &r);
    EXPECT_EQ(r, (Rect{0, 0, 1920, 1040}));
    EXPECT_TRUE(IsWindowVisible(w));
    MenuHandle menu = GetSystemMenu(w, false);
    ASSERT_EQ(GetMenuItemCount(menu), 1);
    EXPECT_EQ(GetMenuItemId(menu, 0), kScClose);

    window_.SetExitMenuText("Alt+Q");
    char16_t text[32];
    GetMenuItemText(menu, kScClose, kMfByCommand, text, 32);
    EXPECT_EQ(std::u16string(text), u"Exit \tAlt+Q");
    window_.SetCaption("builder");
    GetWindowText(w, text, 32);
    EXPECT_EQ(std::u16string(text), u"builder");
}

TEST_F(MainWindow, ChoosingCloseEndsTheMessageLoop) {
    ASSERT_TRUE(window_.Create());
    ASSERT_TRUE(ChooseSystemMenuItem(window_.Window(), kScClose));
    Message m;
    int dispatched = 0;
    // GetMessage returns 0 for the quit message, so the single dispatched message is the close
    // command, and handling it is what ends the loop.
    while (GetMessage(&m, nullptr, 0, 0) != 0) {
        DispatchMessage(&m);
        ++dispatched;
    }
    EXPECT_EQ(dispatched, 1);
    // The window is still there: the loop ended, nothing destroyed it.
    EXPECT_TRUE(IsWindow(window_.Window()));
}

TEST_F(MainWindow, SystemCommandsThatWouldDisturbTheGameAreIgnored) {
    ASSERT_TRUE(window_.Create());
    WindowHandle w = window_.Window();
    // The result 1 shows that the window answered the command itself.
    for (uint32_t command :
         {kScSize, kScMove, kScMaximize, kScKeyMenu, kScScreenSave, kScMonitorPower})
        EXPECT_EQ(SendMessage(w, kWmSysCommand, command, 0), 1) << command;
    // Alt+F4 never reaches the default procedure.
    EXPECT_EQ(SendMessage(w, kWmSysKeyDown, 0x73, intptr_t{1} << 29), 0);
    // The key press must not leave a message behind either, such as a close command or a quit.
    Message m;
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
    // Minimising still goes to the default procedure.
    SendMessage(w, kWmSysCommand, kScMinimize, 0);
    EXPECT_TRUE(IsIconic(w));
}

TEST_F(MainWindow, PlacementFollowsTheWorkAreaOnlyWhenItDiffers) {
    ASSERT_TRUE(window_.Create());
    // Creating the window positions it too, so counting starts afresh here.
    window_.placements = 0;
    window_.ApplyPlacement();
    EXPECT_EQ(window_.placements, 0);
    // The task bar moves to the top.
    const MonitorInfo moved[] = {Monitor({0, 0, 1920, 1080}, {0, 48, 1920, 1080}, true),
                                 Monitor({1920, 0, 3200, 1024}, {1920, 0, 3200, 1024}, false)};
    SetVirtualMonitors(moved, 2);
    // Changing the monitors is enough: the window hears of the new work area and moves without a
    // call to ApplyPlacement.
    EXPECT_EQ(window_.placements, 1);
    Rect r;
    GetWindowRect(window_.Window(), &r);
    EXPECT_EQ(r, (Rect{0, 48, 1920, 1080}));
    // Minimised windows stay where they are.
    ShowWindow(window_.Window(), kSwMinimize);
    const MonitorInfo again[] = {Monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true)};
    SetVirtualMonitors(again, 1);
    GetWindowRect(window_.Window(), &r);
    EXPECT_EQ(r, (Rect{0, 48, 1920, 1080}));
}

TEST_F(MainWindow, FullScreenTakesTheChosenMonitor) {
    window_.fullScreen = 1;
    // The choice counts from 0 and the headless handles from 1, so choice 1 is handle 2.
    EXPECT_EQ(window_.SelectMonitor(1), MonitorHandle{2});
    ASSERT_TRUE(window_.Create());
    Rect r;
    GetWindowRect(window_.Window(), &r);
    EXPECT_EQ(r, (Rect{1920, 0, 3200, 1024}));
    // A full-screen window ignores work-area changes.
    window_.placements = 0;
    SendMessage(window_.Window(), kWmWinIniChange, kSpiSetWorkArea, 0);
    EXPECT_EQ(window_.placements, 0);
    EXPECT_EQ(window_.SelectMonitor(0), MonitorHandle{1});
    // With no monitor chosen the target falls back to the primary one, and full screen takes all
    // 1080 rows instead of the work area.
    window_.monitor = 0;
    window_.TargetRect(&r);
    EXPECT_EQ(r, (Rect{0, 0, 1920, 1080}));
    // With one monitor, choice 1 keeps the monitor chosen before.
    const MonitorInfo one[] = {Monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true)};
    SetVirtualMonitors(one, 1);
    window_.monitor = 1;
    EXPECT_EQ(window_.SelectMonitor(1), MonitorHandle{1});
}

TEST_F(MainWindow, CursorIsSetOnlyInsideAndShownOnce) {
    window_.createHidden = 1;
    ASSERT_TRUE(window_.Create());
    EXPECT_FALSE(IsWindowVisible(window_.Window()));
    // ShowCursor returns the count after the change, so subtracting 1 gives the count before it;
    // the next call restores it.
    const int32_t base = ShowCursor(true) - 1;
    ShowCursor(false);
    window_.HideCursor();
    window_.HideCursor();
    // One hide leaves base - 1 and this call brings it back to base. If both hides had counted,
    // the result would be base - 1.
    EXPECT_EQ(ShowCursor(true), base);  // hidden once only
    ShowCursor(false);

    const CursorHandle hand = LoadCursor(0, 103);
    SetCursorPos(5000, 5000);
    SetCursor(0);
    // Outside the window the call neither sets the cursor nor marks it as shown.
    window_.SetCursorIfInside(hand);
    EXPECT_EQ(GetCursor(), CursorHandle{0});
    EXPECT_EQ(window_.cursorShown, 0);
    SetCursorPos(1920, 1040);  // the edge counts as inside
    window_.SetCursorIfInside(hand);
    EXPECT_EQ(GetCursor(), hand);
    EXPECT_EQ(window_.cursorShown, 1);
    // A null cursor selects the window's class cursor. The cursor is already shown, so the show
    // count must not rise again.
    window_.SetCursorIfInside(0);
    EXPECT_EQ(GetCursor(), window_.classCursor);
    EXPECT_EQ(ShowCursor(true), base + 1);  // shown once again
    ShowCursor(false);
    // The set-cursor message keeps the current cursor.
    window_.currentCursor = hand;
    EXPECT_EQ(SendMessage(window_.Window(), kWmSetCursor, 0, 0), 1);
    EXPECT_EQ(GetCursor(), hand);
}

}  // namespace
