/*
 * Entering the main loop stops the start-up timer.
 */
#include "shell/app_lifecycle.h"

#include "runtime/perf_timer.h"
#include "shell/shell_main.h"

void MainLoop() { StartupTimer().Stop(); }
