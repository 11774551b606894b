// A float that moves from one value to another while a time parameter
// crosses a window, along one of four curves. The owner moves the time
// toward a target and gets back the part of its step that was not needed,
// so that chained movements can use it.
#pragma once

#include <cstdint>

namespace runtime {

// (1 - t) a + t b, rounded to float.
float LerpFloat(float t, float a, float b);

struct EaseValue {
    enum Curve : int32_t { kLinear = 0, kSmoothStep = 1, kSoftStart = 2, kSoftEnd = 3 };

    EaseValue() = default;

    float Value() const;
    // Moves the time by delta, stopping at the window's edge or at the target
    // when it lies in the way; returns the part of delta not used.
    double Step(double delta);
    // Moves the time toward the target at rate time units per unit of dt;
    // returns the part of dt not used.
    double Advance(double dt);
    // Moves the time by delta, kept inside the window when clamp is set;
    // returns the part of delta cut off.
    double MoveClamped(double delta);
    double MoveClampedScaled(double dt, double speed);

    float from = 0.0f;
    float to = 1.0f;
    float windowStart = 0.0f;
    float windowEnd = 1.0f;
    double rate = 1.0;
    int32_t clamp = 1;
    int32_t curve = kLinear;
    double time = 0.0;
    double target = 0.0;
};

}  // namespace runtime
