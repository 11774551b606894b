/*
 * Creates the game's main window and keeps it on the rectangle that TargetRect picks from
 * fullScreen and monitor. Changing either of those moves nothing until ApplyPlacement runs. The
 * icon and createHidden are read during Create, so they have to be set before it. Cursor state is
 * shared between SetCursorIfInside, which stores the wanted cursor, and WindowProc, which applies
 * it again when the system asks.
 */
#include "runtime/system/app_main_window.h"

#include <cstring>
#include <string>

#include "platform/kernel/kernel.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/text_convert.h"

namespace runtime {

using namespace platform;

// Messages that leave the switch by break still reach DefaultProc; those that return inside it are
// kept from the default handling.
intptr_t AppMainWindow::WindowProc(WindowHandle window, uint32_t message, uintptr_t wParam,
                                   intptr_t lParam) {
    switch (message) {
        case kWmWinIniChange:
        case kWmDisplayChange:
            // A changed desktop can alter the work area, which only the windowed placement depends
            // on.
            if (!fullScreen) ApplyPlacement();
            break;
        case kWmSetCursor:
            // Returning 1 marks the message as handled; the default handling would put the class
            // cursor back. With no cursor stored, that default is what is wanted.
            if (currentCursor != 0) {
                SetCursor(currentCursor);
                return 1;
            }
            break;
        // Swallowed so that the default handling does not turn Alt key combinations into system
        // commands, such as Alt+F4 into a close.
        case kWmSysKeyDown:
            return 0;
        case kWmSysCommand:
            switch (wParam & 0xFFFF) {
                case kScClose:
                    // Only asks the message loop to end; the window itself is not destroyed here.
                    PostQuitMessage(0);
                    return 0;
                case kScSize:
                case kScMove:
                case kScMaximize:
                case kScKeyMenu:
                case kScScreenSave:
                case kScMonitorPower:
                    return 1;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return DefaultProc(window, message, wParam, lParam);
}

// Full screen falls back to the primary screen, with its corner at 0,0, when no monitor was chosen
// or the chosen one can no longer be queried.
void AppMainWindow::TargetRect(Rect* out) {
    MonitorInfo info;
    if (!fullScreen) {
        *out = GetWorkArea();
    } else if (monitor != 0 && GetMonitorInfo(monitor, &info)) {
        *out = info.monitor;
    } else {
        *out = Rect{0, 0, GetSystemMetrics(kSmCxScreen), GetSystemMetrics(kSmCyScreen)};
    }
}

bool AppMainWindow::Create() {
    classCursor = platform::LoadCursor(0, kIdcArrow);
    WindowClass description;
    description.style = kClassOwnDc;
    description.instance = ProgramImageBase();
    description.cursor = classCursor;
    description.name = kAppMainWindowClass;
    // A second window of the same class finds it registered.
    RegisterClassW(description);

    Rect rect;
    TargetRect(&rect);
    constexpr uint32_t kStyle = kWsPopup | kWsClipSiblings | kWsClipChildren | kWsSysMenu;
    if (!CreateW(kWsExAppWindow, kAppMainWindowClass, nullptr, kStyle, rect.left, rect.top,
                 rect.right, rect.bottom, nullptr, nullptr))
        return false;
    // The class description carries no icon, so the window gets its own here. A LoadIcon after
    // this point changes the field but not the window.
    SendMessage(window_, kWmSetIcon, kIconBig, static_cast<intptr_t>(icon));
    SetWindowPos(window_, kHwndNoTopMost, 0, 0, 0, 0,
                 kSwpNoMove | kSwpNoSize | (createHidden ? 0 : kSwpShowWindow));
    // Passing false gives the window's own copy of the system menu, which can be edited; true
    // would restore the standard one.
    MenuHandle menu = GetSystemMenu(window_, false);
    // Runs from the last item down because deleting shifts the later ones: going upward, deleting
    // item 2 would move item 3 into its place and skip it. Separators do not carry the close id,
    // so they go too. A failed count of -1 starts the loop at -2, and it does not run.
    for (int32_t i = GetMenuItemCount(menu) - 1; i >= 0; --i)
        if (GetMenuItemId(menu, i) != kScClose)
            DeleteMenu(menu, static_cast<uint32_t>(i), kMfByPosition);
    if (!createHidden) ShowWindow(window_, kSwShow);
    return true;
}

void AppMainWindow::ApplyPlacement() {
    if (window_ == nullptr || IsIconic(window_)) return;
    Rect wanted;
    TargetRect(&wanted);
    Rect now;
    // Stopping when the rectangle already matches spares the window needless move and size
    // messages.
    if (!GetWindowRect(window_, &now) || now == wanted) return;
    // kSwpNoZOrder makes the kHwndNoTopMost argument have no effect, and kSwpNoActivate leaves the
    // focus where it is.
    SetWindowPos(window_, kHwndNoTopMost, wanted.left, wanted.top, wanted.Width(), wanted.Height(),
                 kSwpNoActivate | kSwpNoZOrder);
}

void AppMainWindow::LoadIcon(uintptr_t name) {
    icon = platform::LoadIcon(ProgramImageBase(), name);
}

void AppMainWindow::SetCursorIfInside(CursorHandle cursor) {
    // Stored before the checks below, so a cursor set while the pointer is outside is still used
    // at the next kWmSetCursor.
    currentCursor = cursor;
    Point pointer;
    Rect rect;
    if (window_ == nullptr || !GetCursorPos(&pointer) || !GetWindowRect(window_, &rect)) return;
    if (!RectHolds(rect, pointer)) return;
    SetCursor(cursor != 0 ? cursor : classCursor);
    // ShowCursor keeps a counter rather than a switch. The flag makes repeated calls count once,
    // so two HideCursor calls are undone by a single show.
    if (!cursorShown) {
        ShowCursor(true);
        cursorShown = 1;
    }
}

void AppMainWindow::HideCursor() {
    if (!cursorShown) return;
    ShowCursor(false);
    cursorShown = 0;
}

void AppMainWindow::SetCaption(const char* text) {
    if (text == nullptr) return SetCaptionW(nullptr);
    const int32_t n = static_cast<int32_t>(strlen(text));
    std::u16string wide(static_cast<size_t>(n), u'\0');
    WidenBytes(wide.data(), text, n);
    SetWindowText(window_, wide.c_str());
}

void AppMainWindow::SetCaptionW(const char16_t* text) {
    SetWindowText(window_, text != nullptr ? text : u"");
}

// The tab in the format puts the key name in the menu's shortcut column. The item is found by its
// command id, so its position in the menu does not matter.
void AppMainWindow::SetExitMenuText(TextRef keyName) {
    char line[kTextBuilderShort];
    auto text = TextBuilder::OnBuffer80(line, kExitMenuFormat);
    text.ArgText(keyName);
    char16_t wide[kTextBuilderShort];
    WidenBytes(wide, text.Data(), text.Length());
    // WidenBytes is given the text's length without its terminator, so the terminator is added
    // here.
    wide[text.Length()] = 0;
    SetMenuItemText(GetSystemMenu(window_, false), kScClose, kMfByCommand, wide);
}

MonitorHandle AppMainWindow::SelectMonitor(int32_t choice) {
    monitorChoice = choice;
    MonitorHandle handles[kMaxMonitors];
    const int32_t count = EnumDisplayMonitors(handles, nullptr, kMaxMonitors);
    // With a single monitor, choice 1 leaves the earlier value, which is 0 if nothing was chosen
    // before; TargetRect then uses the primary screen. The window does not move until
    // ApplyPlacement is called.
    if (choice == 1) {
        if (count > 1) monitor = handles[1];
    } else {
        monitor = count > 0 ? handles[0] : 0;
    }
    return monitor;
}

}  // namespace runtime
