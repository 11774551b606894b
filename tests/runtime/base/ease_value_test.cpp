/*
 * Checks a value that eases between two ends while its time crosses a window, and the calls that
 * move that time. The expected numbers fix one contract: a move goes as far as its limit allows
 * and hands back the part of the step it did not use, so one move can feed the next. Rate is the
 * dt needed per unit of time, so a larger rate moves more slowly.
 */
#include "runtime/base/ease_value.h"

#include <gtest/gtest.h>

using namespace runtime;

namespace {

// Leaves from, to, curve and clamp at their defaults, so a test that needs others sets them on the
// result.
EaseValue Window(float start, float end, double time, double target, double rate = 1.0) {
    EaseValue e;
    e.windowStart = start;
    e.windowEnd = end;
    e.time = time;
    e.target = target;
    e.rate = rate;
    return e;
}

}  // namespace

TEST(EaseValue, Defaults) {
    const EaseValue e;
    EXPECT_EQ(e.from, 0.0f);
    EXPECT_EQ(e.to, 1.0f);
    EXPECT_EQ(e.windowStart, 0.0f);
    EXPECT_EQ(e.windowEnd, 1.0f);
    EXPECT_EQ(e.rate, 1.0);
    EXPECT_EQ(e.clamp, 1);
    EXPECT_EQ(e.curve, EaseValue::kLinear);
    EXPECT_EQ(e.time, 0.0);
    EXPECT_EQ(e.target, 0.0);
    EXPECT_EQ(e.Value(), 0.0f);
}

TEST(EaseValue, Curves) {
    struct Case {
        int32_t curve;
        double u;
        float expected;  // from 10 to 30
    };
    // With u the share of the window passed, smooth step at 0.25 gives 3 * 0.0625 - 2 * 0.015625 =
    // 0.15625, and 10 + 20 * 0.15625 = 13.125. The soft start figures fit (3u - u^3) / 2 and the
    // soft end ones 1 - (1 - u)^3.
    const Case cases[] = {
        {EaseValue::kLinear, 0.25, 15.0f},
        {EaseValue::kLinear, 0.5, 20.0f},
        {EaseValue::kSmoothStep, 0.25, 13.125f},
        {EaseValue::kSmoothStep, 0.5, 20.0f},
        {EaseValue::kSmoothStep, 0.75, 26.875f},
        {EaseValue::kSoftStart, 0.5, 23.75f},
        {EaseValue::kSoftStart, 0.25, 10.0f + 20.0f * 0.3671875f},
        {EaseValue::kSoftEnd, 0.5, 27.5f},
        {EaseValue::kSoftEnd, 0.25, 10.0f + 20.0f * 0.578125f},
    };
    for (const Case& c : cases) {
        EaseValue e = Window(2.0f, 6.0f, 2.0 + 4.0 * c.u, 0.0);
        e.from = 10.0f;
        e.to = 30.0f;
        e.curve = c.curve;
        EXPECT_FLOAT_EQ(e.Value(), c.expected) << "curve " << c.curve << " u " << c.u;
    }
    for (int32_t curve = 0; curve < 4; ++curve) {
        EaseValue e = Window(2.0f, 6.0f, 0.0, 0.0);
        e.from = 10.0f;
        e.to = 30.0f;
        e.curve = curve;
        // At or before the start: from; at the end every curve reaches to; past it: to.
        for (double time : {-1.0, 2.0}) {
            e.time = time;
            EXPECT_EQ(e.Value(), 10.0f) << curve;
        }
        for (double time : {6.0, 7.0}) {
            e.time = time;
            EXPECT_EQ(e.Value(), 30.0f) << curve;
        }
        // Just inside the start the value has left from, moving the right way.
        e.time = 2.001;
        // Here u is 0.00025. Smooth step has risen by only about 0.00000375, still a few float
        // steps above 10, so a time much nearer the start could round back to from.
        EXPECT_GT(e.Value(), 10.0f) << curve;
        EXPECT_LT(e.Value(), 11.0f) << curve;
    }
}

TEST(EaseValue, LerpFloatRoundsOnce) {
    EXPECT_EQ(LerpFloat(0.0f, 3.0f, 7.0f), 3.0f);
    EXPECT_EQ(LerpFloat(1.0f, 3.0f, 7.0f), 7.0f);
    // The ends are neighbouring floats, and the expected sum is formed in double and rounded to
    // float only at the end.
    EXPECT_EQ(LerpFloat(0.1f, 1.0f, 1.0f + 0x1p-23f),
              static_cast<float>((1.0 - 0.1f) * 1.0 + 0.1f * (1.0 + 0x1p-23)));
}

TEST(EaseValue, AdvanceMovesTowardTheTargetAndReturnsTheRest) {
    struct Case {
        const char* what;
        double time, target, rate, dt;
        double endTime, rest;
    };
    // At rate 2 the 0.25 from time to target costs 0.5 of dt, so 0.5 of 1.0 is left. A target
    // outside the window counts as the nearer window edge. The rest stays positive on downward
    // moves too.
    const Case cases[] = {
        {"at the target", 0.5, 0.5, 1.0, 0.25, 0.5, 0.25},
        {"short of the target", 0.0, 1.0, 1.0, 0.25, 0.25, 0.0},
        {"past the target", 0.25, 0.5, 1.0, 0.5, 0.5, 0.25},
        {"past the target at rate 2", 0.25, 0.5, 2.0, 1.0, 0.5, 0.5},
        {"down past the target", 0.75, 0.25, 1.0, 1.0, 0.25, 0.5},
        {"down past the target at rate 0.5", 0.75, 0.5, 0.5, 0.25, 0.5, 0.125},
        {"target above the window", 0.5, 4.0, 1.0, 2.0, 1.0, 1.5},
        {"target below the window", 0.5, -4.0, 1.0, 2.0, 0.0, 1.5},
    };
    for (const Case& c : cases) {
        EaseValue e = Window(0.0f, 1.0f, c.time, c.target, c.rate);
        const double rest = e.Advance(c.dt);
        EXPECT_DOUBLE_EQ(rest, c.rest) << c.what;
        EXPECT_DOUBLE_EQ(e.time, c.endTime) << c.what;
    }
}

TEST(EaseValue, RestOfOneMoveDrivesTheNext) {
    EaseValue first = Window(0.0f, 1.0f, 0.0, 1.0, 2.0);
    EaseValue second = Window(0.0f, 1.0f, 1.0, 0.0, 1.0);
    double dt = 3.0;
    dt = first.Advance(dt);  // 2 units of dt cover the window at rate 2
    EXPECT_DOUBLE_EQ(first.time, 1.0);
    EXPECT_DOUBLE_EQ(dt, 1.0);
    dt = second.Advance(dt);
    EXPECT_DOUBLE_EQ(second.time, 0.0);
    EXPECT_DOUBLE_EQ(dt, 0.0);
}

TEST(EaseValue, StepStopsAtLimits) {
    EaseValue e = Window(0.0f, 1.0f, 0.5, 0.75);
    EXPECT_EQ(e.Step(0.0), 0.0);
    // Upward the target below the window end is the limit.
    EXPECT_DOUBLE_EQ(e.Step(0.5), 0.25);
    EXPECT_DOUBLE_EQ(e.time, 0.75);
    // At the target, downward steps stop there too (target above the start).
    EXPECT_DOUBLE_EQ(e.Step(-1.0), -1.0);
    EXPECT_DOUBLE_EQ(e.time, 0.75);
    e.time = 0.5;
    // The target now lies above the time, so the window start is the lower limit: 0.5 is used, and
    // the rest keeps the sign of the step.
    EXPECT_DOUBLE_EQ(e.Step(-1.0), -0.5);
    EXPECT_DOUBLE_EQ(e.time, 0.0);

    // A time already outside the window does not jump back into it, and the
    // rest never exceeds the step.
    e.time = -2.0;
    EXPECT_DOUBLE_EQ(e.Step(-0.5), -0.5);
    EXPECT_DOUBLE_EQ(e.time, -2.0);
    e.time = 3.0;
    e.target = 5.0;
    EXPECT_DOUBLE_EQ(e.Step(0.5), 0.5);
    EXPECT_DOUBLE_EQ(e.time, 3.0);
    // From outside the window inward it moves normally.
    EXPECT_DOUBLE_EQ(e.Step(-0.5), 0.0);
    EXPECT_DOUBLE_EQ(e.time, 2.5);
}

TEST(EaseValue, MoveClamped) {
    struct Case {
        int32_t clamp;
        double delta;
        double endTime, rest;
    };
    // Clamped moves stop at the window edges, not at the target of 0.0. Without the clamp the time
    // leaves the window and nothing is left over.
    const Case cases[] = {
        {1, 0.25, 0.75, 0.0}, {1, 1.0, 1.0, 0.5},   {1, -1.0, 0.0, -0.5},
        {0, 1.0, 1.5, 0.0},   {0, -1.0, -0.5, 0.0},
    };
    for (const Case& c : cases) {
        EaseValue e = Window(0.0f, 1.0f, 0.5, 0.0);
        e.clamp = c.clamp;
        EXPECT_DOUBLE_EQ(e.MoveClamped(c.delta), c.rest) << c.clamp << " " << c.delta;
        EXPECT_DOUBLE_EQ(e.time, c.endTime) << c.clamp << " " << c.delta;
    }
    // dt / rate * speed in time units, the rest back in dt units.
    EaseValue e = Window(0.0f, 1.0f, 0.5, 0.0, 2.0);
    // The move is 4.0 / 2.0 * 0.5 = 1.0 time units, of which 0.5 fits. The other 0.5 is multiplied
    // by the rate but not divided by the speed.
    EXPECT_DOUBLE_EQ(e.MoveClampedScaled(4.0, 0.5), 0.5 * 2.0);
    EXPECT_DOUBLE_EQ(e.time, 1.0);
}
