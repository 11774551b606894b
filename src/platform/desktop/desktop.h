// The desktop the engine's windows live on: window classes, windows with a
// window procedure, per-thread message queues, placement, monitors and the
// work area, cursors, the system menu, message boxes, display modes and the
// clipboard.
//
// Two backends share this interface. With a display (DISPLAY or
// WAYLAND_DISPLAY set and SDL2's video starting) windows are real SDL2
// windows and their events arrive as messages. Without one, everything runs
// in process on a virtual desktop whose monitors tests can set; tests use it
// and inject messages. SelectDesktopBackend chooses explicitly; otherwise
// the first call chooses.
//
// Windows, menus and the SDL2 backend belong to the thread that created
// them (the main thread); posting messages and the clipboard work from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// ---------------------------------------------------------------------------
// Backends

enum class DesktopBackend : uint8_t { Auto, Headless, Sdl };

// Chooses the backend before the first window. Sdl fails (false) when no
// display can be opened; Auto picks Sdl when a display is present.
bool SelectDesktopBackend(DesktopBackend backend);
DesktopBackend CurrentDesktopBackend();

// ---------------------------------------------------------------------------
// Handles and records

struct WindowRecord;  // opaque
using WindowHandle = WindowRecord*;
struct MenuRecord;
using MenuHandle = MenuRecord*;
using CursorHandle = uintptr_t;   // 0: none
using IconHandle = uintptr_t;     // 0: none
using MonitorHandle = uintptr_t;  // 0: none

struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};

// Edges included, as the cursor test of the windows does it.
inline bool RectHolds(const Rect& r, Point p) {
    return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom;
}

using WindowProc = intptr_t (*)(WindowHandle window, uint32_t message, uintptr_t wParam,
                                intptr_t lParam);

// ---------------------------------------------------------------------------
// Message codes

constexpr uint32_t kWmNull = 0x0000;
constexpr uint32_t kWmCreate = 0x0001;
constexpr uint32_t kWmDestroy = 0x0002;
constexpr uint32_t kWmMove = 0x0003;
constexpr uint32_t kWmSize = 0x0005;
constexpr uint32_t kWmActivate = 0x0006;
constexpr uint32_t kWmSetFocus = 0x0007;
constexpr uint32_t kWmKillFocus = 0x0008;
constexpr uint32_t kWmSetText = 0x000C;
constexpr uint32_t kWmPaint = 0x000F;
constexpr uint32_t kWmClose = 0x0010;
constexpr uint32_t kWmQuit = 0x0012;
constexpr uint32_t kWmEraseBackground = 0x0014;
constexpr uint32_t kWmShowWindow = 0x0018;
constexpr uint32_t kWmWinIniChange = 0x001A;  // also the setting-change message
constexpr uint32_t kWmActivateApp = 0x001C;
constexpr uint32_t kWmSetCursor = 0x0020;
constexpr uint32_t kWmGetMinMaxInfo = 0x0024;
constexpr uint32_t kWmWindowPosChanged = 0x0047;
constexpr uint32_t kWmDisplayChange = 0x007E;
constexpr uint32_t kWmSetIcon = 0x0080;
constexpr uint32_t kWmNcCreate = 0x0081;
constexpr uint32_t kWmNcDestroy = 0x0082;
constexpr uint32_t kWmKeyDown = 0x0100;
constexpr uint32_t kWmKeyUp = 0x0101;
constexpr uint32_t kWmChar = 0x0102;
constexpr uint32_t kWmSysKeyDown = 0x0104;
constexpr uint32_t kWmSysKeyUp = 0x0105;
constexpr uint32_t kWmSysChar = 0x0106;
constexpr uint32_t kWmInitDialog = 0x0110;
constexpr uint32_t kWmSysCommand = 0x0112;
constexpr uint32_t kWmMouseMove = 0x0200;
constexpr uint32_t kWmLButtonDown = 0x0201;
constexpr uint32_t kWmLButtonUp = 0x0202;
constexpr uint32_t kWmRButtonDown = 0x0204;
constexpr uint32_t kWmRButtonUp = 0x0205;
constexpr uint32_t kWmMButtonDown = 0x0207;
constexpr uint32_t kWmMButtonUp = 0x0208;
constexpr uint32_t kWmMouseWheel = 0x020A;
constexpr uint32_t kWmUser = 0x0400;

// System commands (wParam of kWmSysCommand).
constexpr uint32_t kScSize = 0xF000;
constexpr uint32_t kScMove = 0xF010;
constexpr uint32_t kScMinimize = 0xF020;
constexpr uint32_t kScMaximize = 0xF030;
constexpr uint32_t kScClose = 0xF060;
constexpr uint32_t kScKeyMenu = 0xF100;
constexpr uint32_t kScRestore = 0xF120;
constexpr uint32_t kScScreenSave = 0xF140;
constexpr uint32_t kScMonitorPower = 0xF170;

// wParam of kWmSize.
constexpr uint32_t kSizeRestored = 0;
constexpr uint32_t kSizeMinimized = 1;
// wParam of kWmWinIniChange when the work area moved.
constexpr uint32_t kSpiSetWorkArea = 0x002F;
// wParam of kWmSetIcon.
constexpr uint32_t kIconSmall = 0;
constexpr uint32_t kIconBig = 1;

inline intptr_t MakeLParam(int32_t low, int32_t high) {
    return static_cast<intptr_t>(static_cast<uint32_t>((static_cast<uint32_t>(high) << 16) |
                                                       (static_cast<uint32_t>(low) & 0xFFFF)));
}
inline int32_t LowWord(uintptr_t v) {
    return static_cast<int16_t>(v & 0xFFFF);
}
inline int32_t HighWord(uintptr_t v) {
    return static_cast<int16_t>((v >> 16) & 0xFFFF);
}

// ---------------------------------------------------------------------------
// Window classes and styles

constexpr uint32_t kClassOwnDc = 0x0020;

constexpr uint32_t kWsPopup = 0x80000000u;
constexpr uint32_t kWsVisible = 0x10000000u;
constexpr uint32_t kWsClipSiblings = 0x04000000u;
constexpr uint32_t kWsClipChildren = 0x02000000u;
constexpr uint32_t kWsCaption = 0x00C00000u;
constexpr uint32_t kWsSysMenu = 0x00080000u;
constexpr uint32_t kWsExAppWindow = 0x00040000u;

// A class's procedure gets every message of a window until the window
// replaces it (SetWindowProc).
struct WindowClass {
    uint32_t style = 0;
    WindowProc procedure = nullptr;
    int32_t extraBytes = 0;
    uintptr_t instance = 0;
    IconHandle icon = 0;
    CursorHandle cursor = 0;
    uintptr_t background = 0;
    const char16_t* menuName = nullptr;
    const char16_t* name = nullptr;  // compared without ASCII case
};

// A non-zero atom on success; 0 when the name is taken or missing.
uint16_t RegisterWindowClass(const WindowClass& description, bool unicode);
bool UnregisterWindowClass(const char16_t* name);

// What kWmNcCreate and kWmCreate carry in lParam.
struct CreateStruct {
    void* createParams;
    uintptr_t instance;
    MenuHandle menu;
    WindowHandle parent;
    int32_t cy;
    int32_t cx;
    int32_t y;
    int32_t x;
    uint32_t style;
    const char16_t* name;
    const char16_t* className;
    uint32_t exStyle;
};

// What kWmGetMinMaxInfo carries in lParam.
struct MinMaxInfo {
    Point reserved;
    Point maxSize;
    Point maxPosition;
    Point minTrackSize;
    Point maxTrackSize;
};

// ---------------------------------------------------------------------------
// Windows

// Sends kWmGetMinMaxInfo, kWmNcCreate (0 ends the creation), kWmCreate (-1
// ends it), then kWmSize and kWmMove; with kWsVisible the window is shown.
// Null when the class is unknown or a message refused.
WindowHandle CreateWindowEx(uint32_t exStyle, const char16_t* className, const char16_t* title,
                            uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height,
                            WindowHandle parent, MenuHandle menu, uintptr_t instance,
                            void* createParams, bool unicode);
// Sends kWmDestroy and kWmNcDestroy; the handle is dead afterwards.
bool DestroyWindow(WindowHandle window);
bool IsWindow(WindowHandle window);
bool IsWindowUnicode(WindowHandle window);
uint32_t WindowThreadId(WindowHandle window);

WindowProc GetWindowProc(WindowHandle window);
// Returns the previous procedure (null for a dead window).
WindowProc SetWindowProc(WindowHandle window, WindowProc procedure);
intptr_t CallWindowProc(WindowProc procedure, WindowHandle window, uint32_t message,
                        uintptr_t wParam, intptr_t lParam);
// What a window does with messages it does not handle: kWmClose destroys it,
// kWmSysCommand kScClose sends kWmClose, kScMinimize/kScRestore minimise and
// restore, kWmSysKeyDown with Alt+F4 sends kScClose, kWmSetIcon keeps the
// icon, kWmSetText the title, kWmSetCursor sets the class cursor.
intptr_t DefWindowProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// ---------------------------------------------------------------------------
// Messages

struct Message {
    WindowHandle window = nullptr;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    uint32_t time = 0;
    Point point;
};

constexpr uint32_t kPeekNoRemove = 0;
constexpr uint32_t kPeekRemove = 1;

// Calls the window's procedure at once (on the calling thread).
intptr_t SendMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Queues the message for the window's thread; false for a dead window.
bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
// kWmQuit with the code, delivered once the calling thread's queue is empty.
void PostQuitMessage(int32_t exitCode);

// The next message of the calling thread (window null: any; min and max 0:
// any code). kPeekRemove takes it out. Never waits.
bool PeekMessage(Message* out, WindowHandle window, uint32_t min, uint32_t max, uint32_t remove);
// Waits for the next message and takes it: 0 for kWmQuit, 1 otherwise.
int32_t GetMessage(Message* out, WindowHandle window, uint32_t min, uint32_t max);
// Both first post kScClose to the calling thread's first top-level window
// with a system menu when a close signal waits (kernel/close_signals.h).
// Nothing to translate: characters arrive as their own messages.
bool TranslateMessage(const Message* message);
// Hands the message to its window's procedure; 0 for thread messages.
intptr_t DispatchMessage(const Message* message);

// The time of the message the calling thread took or dispatched last
// (GetTickCount of its posting).
uint32_t GetMessageTime();

// Pointer capture: the window that gets the pointer's messages while a
// button is held. Recorded; the SDL2 backend's windows follow the pointer
// while a button is held anyway.
WindowHandle SetCapture(WindowHandle window);
bool ReleaseCapture();
WindowHandle GetCapture();

// The system's pointer settings: the double-click time in milliseconds and
// the wheel's lines per notch (the double-click box is kSmCxDoubleClick by
// kSmCyDoubleClick).
uint32_t GetDoubleClickTime();
uint32_t GetWheelScrollLines();

// The headless backend closes the first top-level window with a system
// menu through kScClose after this many empty peeks of its thread (frames
// of the main loop); 0 switches it off (the default). The game takes the
// count from GAME_HEADLESS_FRAMES.
void SetHeadlessAutoClose(uint32_t frames);
constexpr uint32_t kDefaultHeadlessFrames = 300;
constexpr char kHeadlessFramesVariable[] = "GAME_HEADLESS_FRAMES";
// The frame count the environment asks for (kDefaultHeadlessFrames when it
// is unset or not a number).
uint32_t HeadlessFramesSetting();

// ---------------------------------------------------------------------------
// Placement

constexpr uint32_t kSwpNoSize = 0x0001;
constexpr uint32_t kSwpNoMove = 0x0002;
constexpr uint32_t kSwpNoZOrder = 0x0004;
constexpr uint32_t kSwpNoActivate = 0x0010;
constexpr uint32_t kSwpShowWindow = 0x0040;
constexpr uint32_t kSwpHideWindow = 0x0080;

// Insert-after values.
inline WindowHandle const kHwndTop = nullptr;
inline WindowHandle const kHwndNoTopMost = reinterpret_cast<WindowHandle>(intptr_t{-2});

constexpr int32_t kSwHide = 0;
constexpr int32_t kSwShowNormal = 1;
constexpr int32_t kSwShowMinimized = 2;
constexpr int32_t kSwShowNoActivate = 4;
constexpr int32_t kSwShow = 5;
constexpr int32_t kSwMinimize = 6;
constexpr int32_t kSwRestore = 9;

bool SetWindowPos(WindowHandle window, WindowHandle insertAfter, int32_t x, int32_t y,
                  int32_t width, int32_t height, uint32_t flags);
bool GetWindowRect(WindowHandle window, Rect* out);
// (0, 0, width, height); the windows here have no frame.
bool GetClientRect(WindowHandle window, Rect* out);
// True when the window was visible before.
bool ShowWindow(WindowHandle window, int32_t command);
bool IsWindowVisible(WindowHandle window);
bool IsIconic(WindowHandle window);
bool SetWindowText(WindowHandle window, const char16_t* text);
// Units copied (without terminator); the text is cut to capacity - 1.
int32_t GetWindowText(WindowHandle window, char16_t* out, int32_t capacity);
WindowHandle GetForegroundWindow();
bool SetForegroundWindow(WindowHandle window);

// ---------------------------------------------------------------------------
// Monitors, work area and display modes

struct MonitorInfo {
    Rect monitor;
    Rect work;
    bool primary = false;
};

constexpr int32_t kMaxMonitors = 16;

// Fills up to capacity handles (and infos, when given) in enumeration order,
// the primary monitor first; returns the count.
int32_t EnumDisplayMonitors(MonitorHandle* handles, MonitorInfo* infos, int32_t capacity);
bool GetMonitorInfo(MonitorHandle monitor, MonitorInfo* out);
// The monitor holding most of the window (the primary one when none).
MonitorHandle MonitorFromWindow(WindowHandle window);
// The primary monitor's work area.
Rect GetWorkArea();

constexpr int32_t kSmCxScreen = 0;
constexpr int32_t kSmCyScreen = 1;
constexpr int32_t kSmCxDoubleClick = 36;
constexpr int32_t kSmCyDoubleClick = 37;
int32_t GetSystemMetrics(int32_t index);

// Headless only: the virtual desktop's monitors (at most kMaxMonitors; the
// one marked primary, else the first, is primary). Top-level windows get
// kWmWinIniChange (kSpiSetWorkArea) when a work area changed and
// kWmDisplayChange when a monitor's size changed.
bool SetVirtualMonitors(const MonitorInfo* monitors, int32_t count);

struct DisplayMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 0;
    uint32_t frequency = 0;
    bool operator==(const DisplayMode&) const = default;
};

constexpr int32_t kEnumCurrentSettings = -1;
constexpr int32_t kDispChangeSuccessful = 0;
constexpr int32_t kDispChangeFailed = -1;
constexpr int32_t kDispChangeBadMode = -2;

// The primary monitor's modes by index, or the current one.
bool EnumDisplaySettings(int32_t index, DisplayMode* out);
// Switches the primary monitor to a listed mode (null: back to the desktop's
// own) and tells the top-level windows (kWmDisplayChange). A mode matches by
// size; its bits and frequency too when they are not 0.
//
// With a display a mode is shown through the program's first top-level
// window: it goes full screen at that mode, covering the monitor (a mode
// asked for before there is such a window takes it when it is shown). Back
// to the desktop's own mode the window leaves full screen and gets the
// rectangle it had before. kDispChangeFailed when the system refused.
int32_t ChangeDisplaySettings(const DisplayMode* mode);
// Headless only: the modes the virtual primary monitor offers; the first is
// the desktop's own.
void SetVirtualDisplayModes(const DisplayMode* modes, int32_t count);

// ---------------------------------------------------------------------------
// Cursors and icons

constexpr uintptr_t kIdcArrow = 32512;

// A system cursor by its id, or a cursor of the program by its resource
// number (the same handle for the same id).
CursorHandle LoadCursor(uintptr_t instance, uintptr_t id);
IconHandle LoadIcon(uintptr_t instance, uintptr_t id);
// Returns the previous cursor.
CursorHandle SetCursor(CursorHandle cursor);
CursorHandle GetCursor();
// The display counter: the cursor shows while it is 0 or more (starts at 0).
int32_t ShowCursor(bool show);
bool GetCursorPos(Point* out);
// Headless: moves the virtual pointer (tests place it this way).
bool SetCursorPos(int32_t x, int32_t y);
// Keeps the pointer inside the area (screen coordinates); null frees it.
// With a display the pointer is held by the program's window that holds the
// area, while that window has the focus: losing the focus, or a message box
// showing, lets the pointer go, and it is taken again afterwards while the
// area is still set. An area outside every window of the program is only
// kept for SetCursorPos.
bool ClipCursor(const Rect* area);
bool GetClipCursor(Rect* out);

// ---------------------------------------------------------------------------
// System menu

constexpr uint32_t kMfByCommand = 0x0000;
constexpr uint32_t kMfByPosition = 0x0400;

// The window's system menu: Restore, Move, Size, Minimize, Maximize, a
// separator (id 0) and Close. revert restores those items.
MenuHandle GetSystemMenu(WindowHandle window, bool revert);
int32_t GetMenuItemCount(MenuHandle menu);
// The command of the item at position; 0 for a separator, 0xFFFFFFFF when none.
uint32_t GetMenuItemId(MenuHandle menu, int32_t position);
bool DeleteMenu(MenuHandle menu, uint32_t item, uint32_t flags);
bool SetMenuItemText(MenuHandle menu, uint32_t item, uint32_t flags, const char16_t* text);
int32_t GetMenuItemText(MenuHandle menu, uint32_t item, uint32_t flags, char16_t* out,
                        int32_t capacity);
// What a person choosing the item does: posts kWmSysCommand with its
// command to the window. False when the menu has no such item.
bool ChooseSystemMenuItem(WindowHandle window, uint32_t command);

// ---------------------------------------------------------------------------
// Message boxes

constexpr uint32_t kMbOk = 0x0000;
constexpr uint32_t kMbIconError = 0x0010;
constexpr uint32_t kMbIconMask = 0x00F0;
constexpr int32_t kIdOk = 1;

// The caption and the text always go to standard error and to the record
// below, so a run without a person still says what happened. With a display
// a dialog with one OK button shows them (an error icon for kMbIconError)
// and the call waits until it is closed (Return and Escape press OK).
// Headless, or when no dialog can be shown, nothing waits. The answer is
// kIdOk either way.
int32_t MessageBox(WindowHandle owner, const char16_t* text, const char16_t* caption,
                   uint32_t flags);

struct MessageBoxRecord {
    uint32_t count;      // boxes since the start or the last reset
    uint32_t flags;      // of the last one
    char16_t text[512];  // of the last one, cut
    char16_t caption[128];
};
// Tests read what the boxes said.
MessageBoxRecord LastMessageBox();
void ResetMessageBoxRecord();

// ---------------------------------------------------------------------------
// Clipboard

constexpr uint32_t kCfText = 1;
constexpr uint32_t kCfDib = 8;

// Any window (or none) may open it; it stays open for the thread that
// opened it until CloseClipboard.
bool OpenClipboard(WindowHandle owner);
bool CloseClipboard();
bool EmptyClipboard();
// Copies the bytes in (kCfText: the text with its zero).
bool SetClipboardData(uint32_t format, const void* bytes, size_t size);
// The bytes of a format, valid until the clipboard changes or is closed;
// null when the format is not there.
const void* GetClipboardData(uint32_t format, size_t* size);
bool IsClipboardFormatAvailable(uint32_t format);
// A format number from 0xC000 for a name (the same number for the same name).
uint32_t RegisterClipboardFormat(const char* name);

// ---------------------------------------------------------------------------
// SDL2 access for the renderer: the SDL_Window of a window (null headless).
void* NativeWindowOf(WindowHandle window);

}  // namespace platform
