// The loop that pumps the main window's messages and runs one update phase
// per turn, and the switch of everything that follows the active state.
#pragma once

#include "shell/shell_namespace.h"

namespace shell {

struct AppWindowHandlers;

constexpr char kVideoErrorText[] = "Cannot initialize video.\nCheck ";
constexpr char kVideoErrorTail[] = " for possible reason";
// An inactive application sleeps this long per turn.
constexpr unsigned kInactiveSleepMs = 100;

// Switches the sound, the mouse and the keyboard to the active state.
void SetAppActive(bool active);
// What start-up gives the main window: its input messages go to the input
// queues, its activation changes to SetAppActive.
AppWindowHandlers MainWindowHandlers();
// One turn of the loop body.
void RunUpdatePhase();
// False (after the error box and a quit) when the render device failed.
bool CheckVideoInit();
// Dispatches every waiting message (the loading screen pumps while a scene
// loads); a quit is left for the main loop.
void PumpMessages();
void PostQuitToMainThread();
// The cursor the current input mode and the menu mode's hold ask for.
void UpdateCursorVisibility();

}  // namespace shell
