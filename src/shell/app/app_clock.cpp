#include "shell/app/app_clock.h"

#include <cstdint>

#include "platform/kernel/kernel.h"
#include "shell/app/app_state.h"
#include "shell/reports/frame_stats.h"

namespace shell {

double g_gameTime = 0.0;
double g_frameStep = 0.0;

namespace {

constexpr double kSecondsPerTick = 0.001;

// Reads the tick, makes it the current frame tick and returns the seconds
// since the last clock step.
double SinceLastStep(uint32_t* now) {
    *now = platform::GetTickCount();
    g_appState.currentFrameTick = *now;
    if (g_appState.lastFrameTick == 0) g_appState.lastFrameTick = *now;
    return static_cast<uint32_t>(*now - g_appState.lastFrameTick) * kSecondsPerTick;
}

// The "idle" counter times what the limiter sleeps.
class IdleScope {
public:
    IdleScope() : counter_(g_frameStats.frame[kCounterIdle]) { counter_.Begin(); }
    ~IdleScope() { counter_.End(); }

private:
    FloatCounter& counter_;
};

}  // namespace

void AppClock::Advance() {
    uint32_t now;
    const double step = SinceLastStep(&now);
    g_appState.lastFrameTick = now;
    g_frameStep = step;
    g_gameTime += step;
}

void FrameLimiter::Wait(double minimum) {
    uint32_t now;
    const double elapsed = SinceLastStep(&now);
    if (elapsed >= minimum) return;
    IdleScope idle;
    const double wait = minimum - elapsed - kFrameWakeMargin;
    if (wait > 0.0) platform::Sleep(static_cast<uint32_t>(wait * 1000.0));
}

}  // namespace shell
