/*
 * Drives the main thread: it brings the session up, then alternates between window messages and
 * update phases until a quit message is taken. Messages go first, and a phase runs when the queue
 * is empty. The active state is recomputed before each phase and passes through SetAppActive,
 * which switches sound and input devices on a change. g_appState.resumeInput links start-up to the
 * first phase that runs, which then drops stale input.
 */
#include "shell/app/main_loop.h"

#include <string>

#include "platform/desktop/desktop.h"
#include "platform/kernel/kernel.h"
#include "runtime/base/debug_log.h"
#include "runtime/base/perf_timer.h"
#include "runtime/system/message_box.h"
#include "shell/app/app_input.h"
#include "shell/app/app_lifecycle.h"
#include "shell/app/app_state.h"
#include "shell/app/app_window.h"
#include "shell/app/display_start.h"
#include "shell/app/game_links.h"
#include "shell/input/input_mode.h"
#include "shell/input/input_queues.h"
#include "shell/input/input_system.h"
#include "shell/input/menu_mode.h"
#include "shell/input/player_mode.h"
#include "shell/input/ui_root_link.h"
#include "shell/reports/fatal_exception.h"
#include "shell/reports/timing_mark.h"

namespace shell {

using namespace platform;

namespace {

void DispatchOne(const Message& m) {
    TranslateMessage(&m);
    DispatchMessage(&m);
}

// Dispatches what waits; false once the quit message was taken.
bool DispatchWaiting() {
    Message m;
    // Peeking first keeps GetMessage from blocking on an empty queue; its 0 result marks the quit
    // message.
    while (PeekMessage(&m, nullptr, 0, 0, kPeekNoRemove)) {
        if (GetMessage(&m, nullptr, 0, 0) == 0) return false;
        DispatchOne(m);
    }
    return true;
}

}  // namespace

void SetAppActive(bool active) {
    // Both the window's activation handler and every loop turn come here, so an unchanged state
    // must cost nothing and must not enter the mode again.
    if ((g_appState.active != 0) == active) return;
    Sound().SetActive(active);
    g_inputSystem.mouse.SetActive(active);
    g_inputSystem.keyboard.SetActive(active);
    if (active) {
        if (InputMode* mode = InputMode::Current()) mode->OnEnter();
    } else {
        // An inactive application must not keep the pointer confined to its window.
        ClipCursor(nullptr);
        if (g_appWindow != nullptr) g_appWindow->SetCursorIfInside(0);
    }
    g_appState.active = active ? 1 : 0;
}

AppWindowHandlers MainWindowHandlers() {
    AppWindowHandlers handlers;
    handlers.input = &TranslateWindowInput;
    handlers.activation = &SetAppActive;
    return handlers;
}

void MainLoop() {
    Sound().OpenDevice();
    GameSession().Start();
    const AppInputModes& modes = InputModes();
    if (modes.menu != nullptr) modes.menu->Activate();
    if (modes.player != nullptr) modes.player->BeforeFirstFrame();

    GameSession().LoadSystemPackages();

    GameSession().ClearGameBegun();
    GameSession().BeginGame();
    // Makes the first phase that runs discard input queued during loading, and lets it run in a
    // window that is not active yet.
    g_appState.resumeInput = 1;

    if (g_appWindow != nullptr) g_appWindow->ApplyPlacement();
    StartupTimer().Stop();

    if (!DispatchWaiting()) return;
    WindowHandle window = MainWindowHandle();
    // Covers a window that is already in the foreground while no activation has been recorded for
    // it.
    if (g_appWindow != nullptr && !g_appWindow->activated && window != nullptr &&
        GetForegroundWindow() == window)
        g_appWindow->RecordActivation(true);

    for (;;) {
        Message m;
        if (PeekMessage(&m, nullptr, 0, 0, kPeekNoRemove)) {
            if (GetMessage(&m, nullptr, 0, 0) == 0) return;
            DispatchOne(m);
            continue;
        }
        if (g_appWindow != nullptr) g_appWindow->ApplyPlacement();
        SetAppActive(g_appWindow != nullptr && g_appWindow->ComputeActive());
        RunUpdatePhase();
    }
}

void RunUpdatePhase() {
    FatalExceptionGuard guard(kGuardUpdatePhase);
    const bool busy = GameSession().NetworkBusy();
    const bool active = g_appState.active != 0;
    // Inactive without network work, a phase runs only for a pending resume outside full screen.
    // In full screen resumeInput stays 1 until the application is active or the network is busy.
    const bool runs = active || busy || (g_appState.resumeInput && !g_displaySettings.fullScreen);
    if (runs) {
        const bool resumed = g_appState.resumeInput != 0;
        g_appState.resumeInput = 0;
        KeyboardDevice& keyboard = g_inputSystem.keyboard;
        if (active) {
            g_inputSystem.mouse.SetActive(true);
            keyboard.SetActive(true);
            keyboard.PollEvents();
        }
        // Comes after the poll, so events just read from the keyboard are dropped too.
        if (resumed) {
            keyboard.ResetQueue();
            g_inputQueues.Clear();
        }
        if (!CheckVideoInit()) return;
        GameSession().Frame();
        RenderDevice().Frame();
    }
    // Also applies when network work kept the phase running, which limits an inactive application
    // to about ten phases a second (1000 / 100).
    if (!active) Sleep(kInactiveSleepMs);
}

bool CheckVideoInit() {
    if (!RenderDevice().creationFailed) return true;
    std::u16string text;
    // Widening char by char is enough because both constants are plain ASCII.
    for (const char* c = kVideoErrorText; *c; ++c) text.push_back(static_cast<char16_t>(*c));
    const char16_t* path = g_debugLog.Path();
    if (path != nullptr) text += path;
    for (const char* c = kVideoErrorTail; *c; ++c) text.push_back(static_cast<char16_t>(*c));
    const WString caption = UiRoot().SystemText("short_title");
    const std::u16string captionText(caption.Data() != nullptr ? caption.Data() : u"",
                                     static_cast<size_t>(caption.Length()));
    MessageBoxW(MainWindowHandle(), text.c_str(), captionText.c_str(), kMbIconError);
    // Posted after the box has closed, since a modal box runs its own message loop, which a
    // waiting quit would end.
    PostQuitToMainThread();
    return false;
}

void PumpMessages() {
    Message m;
    while (PeekMessage(&m, nullptr, 0, 0, kPeekNoRemove)) {
        if (GetMessage(&m, nullptr, 0, 0) == 0) {
            // A close during loading must still end the main loop: the quit
            // goes back for the loop to take.
            PostQuitMessage(static_cast<int32_t>(m.wParam));
            return;
        }
        DispatchOne(m);
    }
}

void PostQuitToMainThread() {
    // Addressed by thread id, so it works from any thread; PostQuitMessage would reach just the
    // calling one.
    PostThreadMessage(g_appState.mainThreadId, kWmQuit, 0, 0);
}

void UpdateCursorVisibility() {
    if (g_appWindow == nullptr) return;
    InputMode* mode = InputMode::Current();
    const MenuMode* menu = InputModes().menu;
    if (mode != nullptr && menu != nullptr && mode->WantsCursor()) {
        // Takes precedence over the hold state.
        if (menu->cursorFlag) {
            g_appWindow->HideCursor();
            return;
        }
        switch (menu->pointerHoldState) {
            case kPointerFlows:
                g_appWindow->SetCursorIfInside(g_appWindow->pointerCursor);
                return;
            case kPointerHeld:
                g_appWindow->SetCursorIfInside(g_appWindow->holdCursor);
                return;
            default:
                break;
        }
    }
    // Reached when no mode wants a cursor, when there is no menu mode, or for any other hold
    // state.
    g_appWindow->SetCursorIfInside(0);
}

}  // namespace shell
