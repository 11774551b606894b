// The fixed-step update's constants and its step rule: a frame's time is
// cut into sub-steps of a base length (1/64 s for a player-steered
// character, 0.125 s otherwise), the last two shared as 0.75 base and the
// rest, and each sub-step runs the solver until the logic settles.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "runtime/base/perf_timer.h"

namespace character {

constexpr double kBaseStep = 0.125;
constexpr double kPlayerBaseStep = 0.015625;
constexpr double kShortStepFactor = 0.75;
// Solver calls per sub-step; the last one still answering true means the
// logic loops ("character logic broken: ").
constexpr int32_t kMaxSolverCalls = 101;
// A sub-step ends this far past layer 1's next pending event.
constexpr double kEventMargin = 1.0 / 65536.0;
// Sub-steps one frame may run (over 16 s of a player's time); a longer
// frame is cut there, with one log line.
constexpr int32_t kMaxSubStepsPerFrame = 1024;
// The log flags of the broken-logic line.
constexpr uint32_t kLogBrokenLogic = 64;

// The length of the next sub-step with remaining time left: remaining
// below one base, 0.75 base below two, else one base (in doubles).
double FixedSubStep(double remaining, double base);

// The process-wide timing of every character's fixed-step update.
PerfTimer& CharacterUpdateTimer();

}  // namespace character
