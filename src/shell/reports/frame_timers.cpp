/*
 * Keeps each timer as a function-local static, constructed on the first call and shared by all
 * callers.
 */
#include "shell/reports/frame_timers.h"

namespace shell {

PerfTimer& CharacterTimer() {
    static PerfTimer timer;
    return timer;
}

PerfTimer& PoseTimer() {
    static PerfTimer timer;
    return timer;
}

PerfTimer& ModelTimer() {
    static PerfTimer timer;
    return timer;
}

}  // namespace shell
