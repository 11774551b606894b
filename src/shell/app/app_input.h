// The application's side of the input layer: the input modes it makes and
// switches between, and its answers to what the input layer asks of it (the
// window, the active state, the game time, the game's first frame and the
// menu mode's pointer hold).
#pragma once

#include "shell/shell_namespace.h"

namespace shell {

class MenuMode;
class PlayerMode;

// The modes of a run, made by start-up and deleted by shut-down (null
// outside a run). The current one is InputMode::Current.
struct AppInputModes {
    MenuMode* menu = nullptr;
    PlayerMode* player = nullptr;
};
const AppInputModes& InputModes();

// Installs the application as the input layer's host and makes the menu
// mode when there is none. Start-up runs it before the input system starts.
void StartAppInput();
// Makes the play mode when there is none.
PlayerMode& EnsurePlayerMode();
// Deletes both modes; none is current afterwards.
void EndAppInput();

}  // namespace shell
