/*
 * Defines the one shared application state; construction records the constructing thread's id and
 * leaves the other fields to Reset.
 */
#include "shell/app/app_state.h"

#include "platform/kernel/kernel.h"

namespace shell {

AppState g_appState;

AppState::AppState() : mainThreadId(platform::CurrentThreadId()) {
    Reset();
}

void AppState::Reset() {
    active = 1;
    resumeInput = 1;
    restart = 0;
    lastFrameTick = 0;
    currentFrameTick = 0;
    pressCount = 0;
    lastPressTime = 0.0;
}

}  // namespace shell
