// The desktop layer on a real X server: display modes, the cursor clip and
// message boxes, checked from outside with xdotool. Each suite runs under
// xvfb-run as a CTest entry of its own and skips without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/kernel/kernel.h"

using namespace platform;

namespace {

// What the X server does comes in its own time: a check polls for this long.
constexpr auto kPatience = std::chrono::seconds(20);

std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// A value of xdotool's --shell output ("NAME=value" lines); -1 when missing.
int ShellValue(const std::string& text, const std::string& name) {
    const std::string key = name + "=";
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        if (line.rfind(key, 0) == 0) return std::atoi(line.c_str() + key.size());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return -1;
}

// Dispatches what the window system sends until the check holds.
template <typename Check>
bool PumpUntil(Check check) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    Message m;
    do {
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) DispatchMessage(&m);
        if (check()) return true;
        Sleep(10);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

int g_displayChanges = 0;
Point g_lastSize{-1, -1};

intptr_t RecordingProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == kWmDisplayChange) ++g_displayChanges;
    if (message == kWmSize) g_lastSize = Point{LowWord(lParam), HighWord(lParam)};
    return DefWindowProc(window, message, wParam, lParam);
}

class OnXvfb : public testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || display[0] == 0)
            GTEST_SKIP() << "no display: runs under xvfb-run";
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
        ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Sdl));
        WindowClass c;
        c.procedure = &RecordingProc;
        c.name = u"DesktopOnXvfb";
        ASSERT_NE(RegisterWindowClass(c, true), 0);
        g_displayChanges = 0;
        g_lastSize = Point{-1, -1};
    }
    void TearDown() override {
        ClipCursor(nullptr);
        ChangeDisplaySettings(nullptr);
        for (WindowHandle w : windows_) DestroyWindow(w);
        UnregisterWindowClass(u"DesktopOnXvfb");
    }

    // A shown window and its X window id, once the server has mapped it.
    WindowHandle Open(const char16_t* title, const char* name, Rect r, std::string* id) {
        WindowHandle w =
            CreateWindowEx(0, u"DesktopOnXvfb", title, kWsPopup | kWsSysMenu, r.left, r.top,
                           r.Width(), r.Height(), nullptr, nullptr, 0, nullptr, true);
        if (w == nullptr) return nullptr;
        windows_.push_back(w);
        ShowWindow(w, kSwShow);
        const std::string search =
            std::string("xdotool search --onlyvisible --name '^") + name + "$' 2>/dev/null";
        PumpUntil([&] {
            *id = Output(search);
            id->resize(id->find('\n') == std::string::npos ? id->size() : id->find('\n'));
            return !id->empty();
        });
        return w;
    }

    // Where the X server has the window.
    static Rect Geometry(const std::string& id) {
        const std::string g = Output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
        const int x = ShellValue(g, "X"), y = ShellValue(g, "Y");
        return Rect{x, y, x + ShellValue(g, "WIDTH"), y + ShellValue(g, "HEIGHT")};
    }

    static bool Focus(const std::string& id) {
        return std::system(("xdotool windowfocus --sync " + id + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Moves the pointer as a person would and reads where it went.
    static Point MoveAndRead(int32_t x, int32_t y) {
        const std::string moved = Output("xdotool mousemove " + std::to_string(x) + " " +
                                         std::to_string(y) + " getmouselocation --shell");
        return Point{ShellValue(moved, "X"), ShellValue(moved, "Y")};
    }

    std::vector<WindowHandle> windows_;
};

bool operator==(Point a, Point b) {
    return a.x == b.x && a.y == b.y;
}

using DesktopXvfbModes = OnXvfb;

// Xvfb's screen offers one mode, its own size: a smaller window switched to
// it covers the screen, and back at the desktop's mode it is where it was.
TEST_F(DesktopXvfbModes, FullScreenCoversTheScreenAndTheDesktopModeGivesTheWindowBack) {
    DisplayMode screen;
    ASSERT_TRUE(EnumDisplaySettings(0, &screen));
    DisplayMode current;
    ASSERT_TRUE(EnumDisplaySettings(kEnumCurrentSettings, &current));
    EXPECT_EQ(current, screen);
    EXPECT_EQ(GetSystemMetrics(kSmCxScreen), static_cast<int32_t>(screen.width));

    const Rect windowed{40, 30, 360, 230};
    std::string id;
    WindowHandle w = Open(u"modes xvfb", "modes xvfb", windowed, &id);
    ASSERT_NE(w, nullptr);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(PumpUntil([&] { return Geometry(id) == windowed; }));

    DisplayMode unlisted = screen;
    unlisted.width += 16;
    EXPECT_EQ(ChangeDisplaySettings(&unlisted), kDispChangeBadMode);
    EXPECT_EQ(g_displayChanges, 0);

    ASSERT_EQ(ChangeDisplaySettings(&screen), kDispChangeSuccessful);
    EXPECT_EQ(g_displayChanges, 1);
    const Rect full{0, 0, static_cast<int32_t>(screen.width), static_cast<int32_t>(screen.height)};
    Rect seen;
    EXPECT_TRUE(PumpUntil([&] { return GetWindowRect(w, &seen) && seen == full; }));
    EXPECT_TRUE(PumpUntil([&] { return Geometry(id) == full; }));
    EXPECT_TRUE(PumpUntil([&] { return g_lastSize == Point{full.right, full.bottom}; }));
    ASSERT_TRUE(EnumDisplaySettings(kEnumCurrentSettings, &current));
    EXPECT_EQ(current, screen);

    ASSERT_EQ(ChangeDisplaySettings(nullptr), kDispChangeSuccessful);
    EXPECT_EQ(g_displayChanges, 2);
    EXPECT_TRUE(PumpUntil([&] { return GetWindowRect(w, &seen) && seen == windowed; }));
    EXPECT_TRUE(PumpUntil([&] { return Geometry(id) == windowed; }));
}

using DesktopXvfbClip = OnXvfb;

// The clip holds the pointer in the window while the window has the focus;
// another window's focus frees it, and the focus back takes it again.
TEST_F(DesktopXvfbClip, ThePointerStaysInTheWindowWhileItHasTheFocus) {
    const Rect area{100, 80, 500, 380};
    std::string id, otherId;
    ASSERT_NE(Open(u"clip xvfb", "clip xvfb", area, &id), nullptr);
    ASSERT_NE(Open(u"clip other", "clip other", Rect{700, 600, 800, 700}, &otherId), nullptr);
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(otherId.empty());
    ASSERT_TRUE(Focus(id));
    ASSERT_TRUE(ClipCursor(&area));
    Rect clip;
    ASSERT_TRUE(GetClipCursor(&clip));
    EXPECT_EQ(clip, area);

    const Point outside{900, 700};
    const Point edge{area.right - 1, area.bottom - 1};
    EXPECT_TRUE(PumpUntil([&] { return MoveAndRead(outside.x, outside.y) == edge; }));

    ASSERT_TRUE(Focus(otherId));
    EXPECT_TRUE(PumpUntil([&] { return MoveAndRead(outside.x, outside.y) == outside; }));
    ASSERT_TRUE(Focus(id));
    EXPECT_TRUE(PumpUntil([&] { return MoveAndRead(outside.x, outside.y) == edge; }));

    ASSERT_TRUE(ClipCursor(nullptr));
    EXPECT_TRUE(PumpUntil([&] { return MoveAndRead(outside.x, outside.y) == outside; }));
}

using DesktopXvfbBox = OnXvfb;

// Someone at the screen: waits for the dialog, presses Return in it and
// waits for it to go. A dialog that stays is killed, so the test ends.
constexpr char kPressReturnInTheBox[] = R"(
for i in $(seq 1 400); do
  id=$(xdotool search --name '^box xvfb$' 2>/dev/null | head -n 1)
  [ -n "$id" ] && break
  sleep 0.05
done
[ -n "$id" ] || exit 1
xdotool key --window "$id" Return
for i in $(seq 1 400); do
  xdotool search --name '^box xvfb$' >/dev/null 2>&1 || exit 0
  sleep 0.05
done
xdotool windowkill "$id"
exit 2
)";

// The box is a window of its own, which a key closes; its caption and text
// go to standard error as well.
TEST_F(DesktopXvfbBox, TheBoxIsADialogThatReturnCloses) {
    std::string id;
    WindowHandle owner = Open(u"box owner", "box owner", Rect{40, 30, 360, 230}, &id);
    ASSERT_NE(owner, nullptr);
    ResetMessageBoxRecord();
    int person = -1;
    std::thread at([&] { person = std::system(kPressReturnInTheBox); });
    testing::internal::CaptureStderr();
    const int32_t answer =
        MessageBox(owner, u"Cannot initialize video.", u"box xvfb", kMbIconError);
    const std::string said = testing::internal::GetCapturedStderr();
    at.join();
    EXPECT_EQ(person, 0);
    EXPECT_EQ(answer, kIdOk);
    EXPECT_NE(said.find("message box: box xvfb: Cannot initialize video.\n"), std::string::npos);
    EXPECT_EQ(LastMessageBox().count, 1u);
}

}  // namespace
