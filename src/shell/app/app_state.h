// The application state the whole shell shares.
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>

namespace shell {

struct AppState {
    AppState();

    uint32_t mainThreadId;
    uint8_t active;       // in the foreground and not minimised
    uint8_t resumeInput;  // the next update phase re-enables and re-polls the input devices
    uint8_t restart;      // run start-up again when the main loop ends
    uint32_t lastFrameTick;
    uint32_t currentFrameTick;
    uint32_t pressCount;   // key presses counted by the key dispatch
    double lastPressTime;  // game time of the last counted press

    // Back to the freshly constructed values (the thread fields stay).
    void Reset();
};

extern AppState g_appState;

}  // namespace shell
