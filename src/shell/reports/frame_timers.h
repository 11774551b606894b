// Process-wide timers of the frame's character work: the characters' own
// per-frame work, their pose evaluation and their models' per-frame step.
// Main thread only.
#pragma once

#include "runtime/base/perf_timer.h"
#include "shell/shell_namespace.h"

namespace shell {

PerfTimer& CharacterTimer();
PerfTimer& PoseTimer();
PerfTimer& ModelTimer();

}  // namespace shell
