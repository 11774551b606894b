/*
 * Opens and closes the main window and passes what reaches its window procedure to the handlers
 * given to OpenAppWindow. The handlers are stored before the window is created, so they are in
 * place for messages sent during creation. An activation message changes a count, and the
 * activation handler then hears whether that count and the window's minimised state make the
 * application active. Other messages go to the input handler and then to the base class.
 */
#include "shell/app/app_window.h"

#include <string>

#include "platform/kernel/kernel.h"
#include "shell/input/ui_root_link.h"
#include "shell/reports/fatal_exception.h"

namespace shell {

using namespace platform;

AppWindow* g_appWindow = nullptr;

WindowHandle MainWindowHandle() {
    return g_appWindow != nullptr ? g_appWindow->Window() : nullptr;
}

AppWindow& OpenAppWindow(bool hidden, const AppWindowHandlers& handlers) {
    if (g_appWindow == nullptr) g_appWindow = new AppWindow;
    g_appWindow->handlers = handlers;
    g_appWindow->Open(nullptr, hidden);
    return *g_appWindow;
}

void CloseAppWindow() {
    if (g_appWindow == nullptr) return;
    // The pointer is free again when the game is gone.
    ClipCursor(nullptr);
    // DestroyWindow sends messages before it returns, so the object must outlive the window and is
    // deleted after it.
    if (g_appWindow->Window() != nullptr) DestroyWindow(g_appWindow->Window());
    delete g_appWindow;
    g_appWindow = nullptr;
}

void AppWindow::Open(WindowHandle /*master*/, bool hidden) {
    // A later call on an open window skips creation and just refreshes the caption and, unless
    // hidden, shows it.
    if (window_ == nullptr) {
        LoadIcon(kAppIconResource);
        pointerCursor = platform::LoadCursor(ProgramImageBase(), kPointerCursorResource);
        holdCursor = platform::LoadCursor(ProgramImageBase(), kHoldCursorResource);
        createHidden = 1;
        if (!Create()) return;
        SetExitMenuText(kExitKeyName);
    }
    const WString caption = UiRoot().SystemText("short_title");
    if (!caption.IsEmpty())
        SetCaptionW(std::u16string(caption.Data(), static_cast<size_t>(caption.Length())).c_str());
    else
        SetCaption(kFallbackCaption);
    if (!hidden) {
        ShowWindow(window_, kSwShow);
        shown = 1;
    }
}

bool AppWindow::ComputeActive() const {
    return activationCount > 0 && window_ != nullptr && !IsIconic(window_);
}

void AppWindow::RecordActivation(bool on) {
    // A repeated notice changes nothing: two activations in a row raise the count once, so one
    // deactivation brings it back to 0.
    if ((activated != 0) == on) return;
    activated = on ? 1 : 0;
    if (on)
        InterlockedIncrement(&activationCount);
    else
        InterlockedDecrement(&activationCount);
}

intptr_t AppWindow::WindowProc(WindowHandle window, uint32_t message, uintptr_t wParam,
                               intptr_t lParam) {
    FatalExceptionGuard guard(kGuardWindowProc);
    if (message == kWmActivateApp) {
        // The activation message ends here; neither the input handler nor the base class sees it.
        RecordActivation(wParam != 0);
        if (handlers.activation != nullptr) handlers.activation(ComputeActive());
        return 0;
    }
    if (handlers.input != nullptr) handlers.input(message, wParam, lParam);
    return AppMainWindow::WindowProc(window, message, wParam, lParam);
}

}  // namespace shell
