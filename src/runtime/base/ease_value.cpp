/*
 * Maps a time within a window to a blend of two values, and moves that time. Value only reads the
 * state; the moving methods change time and return what they could not use. Advance goes through
 * Step, which heeds target, while MoveClamped ignores it.
 */
#include "runtime/base/ease_value.h"

namespace runtime {

float LerpFloat(float t, float a, float b) {
    return static_cast<float>((1.0 - t) * a + static_cast<double>(t) * b);
}

float EaseValue::Value() const {
    if (windowStart >= time) return from;
    if (time > windowEnd) return to;
    // The tests above leave windowStart < time <= windowEnd, so a window of zero width never
    // reaches this division.
    const double u = (time - windowStart) / (static_cast<double>(windowEnd) - windowStart);
    double shaped = u;
    switch (curve) {
        case kSmoothStep:
            shaped = u * u * (3.0 - 2.0 * u);
            break;
        case kSoftStart:
            // The slope is 1.5 at u = 0 and 0 at u = 1: fast at first, settling at the end.
            shaped = u * (1.5 - 0.5 * u * u);
            break;
        case kSoftEnd:
            shaped = u * (u * (u - 3.0) + 3.0);
            break;
        default:
            break;
    }
    return LerpFloat(static_cast<float>(shaped), from, to);
}

double EaseValue::Step(double delta) {
    if (delta == 0.0) return 0.0;
    double limit;
    bool past;
    if (delta < 0.0) {
        limit = windowStart;
        if (target > windowStart && time >= target) limit = target;
        // Already at or below the limit: moving down would jump the time up.
        if (time <= limit) return delta;
        past = time + delta < limit;
    } else {
        limit = windowEnd;
        if (target < windowEnd && time <= target) limit = target;
        if (time >= limit) return delta;
        past = time + delta > limit;
    }
    if (!past) {
        time += delta;
        return 0.0;
    }
    const double moved = limit - time;
    time = limit;
    return delta - moved;
}

double EaseValue::Advance(double dt) {
    if (time == target) return dt;
    // With rate 2, time 0, target and windowEnd 1 and dt 3, Step gets 1.5, uses 1, and the 0.5
    // left returns as 1.
    const double direction = time < target ? 1.0 : -1.0;
    // The rest goes back with the sign of dt, whichever way the time moved.
    return Step(dt / rate * direction) * rate * direction;
}

double EaseValue::MoveClamped(double delta) {
    const double moved = time + delta;
    if (clamp) {
        if (moved > windowEnd) {
            time = windowEnd;
            return moved - windowEnd;
        }
        if (moved < windowStart) {
            time = windowStart;
            return moved - windowStart;
        }
    }
    time = moved;
    return 0.0;
}

double EaseValue::MoveClampedScaled(double dt, double speed) {
    // The remainder is not divided by speed, so it counts in dt times speed.
    return MoveClamped(dt / rate * speed) * rate;
}

}  // namespace runtime
