// The application's side of the input layer: its answers to what the input
// layer asks of it (the window, the active state, the game time, the
// game's first frame and the menu mode's pointer hold).
#pragma once

// Installs the application as the input layer's host. Start-up runs it
// before the input system starts.
void StartAppInput();
