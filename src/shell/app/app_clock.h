// The frame clock that the game flow advances and the frame limiter that
// ends a frame.
#pragma once

#include "shell/shell_namespace.h"

namespace shell {

// Game time in seconds since the start, and the last frame's step.
extern double g_gameTime;
extern double g_frameStep;

namespace AppClock {
// Steps the clock by the milliseconds since the last step (a wrap of the
// tick count gives the right small step).
void Advance();
}  // namespace AppClock

namespace FrameLimiter {
// Sleeps out the rest of the minimum frame time, less the scheduler's
// wake-up margin.
void Wait(double minimum);
}  // namespace FrameLimiter

// The limiter wakes this much before the minimum frame time is up.
constexpr double kFrameWakeMargin = 0.005;

}  // namespace shell
