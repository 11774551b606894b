/*
 * Owns the run's input modes from start to end, and answers the input layer's questions from the
 * window, application state, clock and game session.
 */
#include "shell/app/app_input.h"

#include "shell/app/app_clock.h"
#include "shell/app/app_state.h"
#include "shell/app/app_window.h"
#include "shell/app/game_links.h"
#include "shell/input/input_host.h"
#include "shell/input/input_mode.h"
#include "shell/input/menu_mode.h"
#include "shell/input/player_mode.h"

namespace shell {

namespace {

AppInputModes g_modes;

class AppInputHost final : public InputHostLink {
public:
    platform::WindowHandle Window() const override { return MainWindowHandle(); }
    bool Active() const override { return g_appState.active != 0; }
    double GameTime() const override { return g_gameTime; }
    bool FirstFrameShown() const override { return GameSession().FirstFrameShown(); }
    // With no menu mode, before StartAppInput or after EndAppInput, the pointer counts as not
    // held.
    bool PointerHeld() const override {
        return g_modes.menu != nullptr && g_modes.menu->HoldsPointer();
    }
    void WriteSetup() override { GameSession().WriteSetup(); }
    bool RunEvent(TextRef name, TextRef variable, int32_t value) override {
        return GameSession().RunEvent(name, variable, value);
    }
};

AppInputHost g_appInputHost;

}  // namespace

const AppInputModes& InputModes() {
    return g_modes;
}

void StartAppInput() {
    SetInputHostLink(&g_appInputHost);
    // A repeated call keeps the existing mode, so pointers to it stay valid.
    if (g_modes.menu == nullptr) g_modes.menu = new MenuMode;
}

PlayerMode& EnsurePlayerMode() {
    if (g_modes.player == nullptr) g_modes.player = new PlayerMode;
    return *g_modes.player;
}

void EndAppInput() {
    // The current mode is let go before either is deleted. Setting the pointers to null afterwards
    // lets a later start make new modes.
    InputMode::MakeCurrent(nullptr);
    delete g_modes.menu;
    g_modes.menu = nullptr;
    delete g_modes.player;
    g_modes.player = nullptr;
}

}  // namespace shell
