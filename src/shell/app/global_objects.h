// The long-lived global objects returned to their freshly constructed state
// before start-up runs again in the same process.
#pragma once

#include "shell/shell_namespace.h"

namespace shell {

// In order: the settings, the frame clock and screen metrics, the tuning
// record, the pointer state, the game script shell, the data context, the
// input modes (deleted: start-up makes them again), the handler registry
// and the input system.
// Objects of subsystems that are not part of this program yet have nothing
// to reset.
void ResetGlobalObjects();

}  // namespace shell
