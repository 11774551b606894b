/*
 * Checks the initial values of TuningDefaults and which fields ResetSwitches puts back, then two
 * serial constants. The first test changes fields of several groups before the reset, since the
 * reset covers just part of the object.
 */
#include "runtime/base/tuning_defaults.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace runtime;

TEST(TuningDefaultsTest, DefaultsAndWhatTheSwitchResetRestores) {
    TuningDefaults t;
    EXPECT_EQ(t.factors[0], 0.3f);
    EXPECT_EQ(t.factors[4], 2.0f);
    EXPECT_EQ(t.one, 1);
    EXPECT_EQ(t.scale, 1.7f);
    EXPECT_EQ(t.values[5], 1);
    EXPECT_EQ(t.values[16], 4);
    for (int i = 0; i < kTuningSwitchCount; ++i) EXPECT_EQ(t.switches[i], i == 15 ? 1 : 0);
    for (uint8_t on : t.onSwitches) EXPECT_EQ(on, 1);
    EXPECT_EQ(t.object, nullptr);

    // 99 differs from the defaults checked here, so a value the reset skips still shows 99.
    for (int i = 0; i < kTuningValueCount; ++i) t.values[i] = 99;
    t.firstSwitches[1] = 1;
    t.switches[0] = 1;
    t.onSwitches[0] = 0;
    t.afterSwitches = 5;
    t.factors[0] = 8.0f;
    t.ResetSwitches();
    EXPECT_EQ(t.values[0], 0);
    EXPECT_EQ(t.values[5], 1);
    EXPECT_EQ(t.values[6], 99);  // past the first six
    EXPECT_EQ(t.firstSwitches[1], 0);
    EXPECT_EQ(t.switches[0], 0);
    EXPECT_EQ(t.afterSwitches, 0);
    EXPECT_EQ(t.onSwitches[0], 0);  // not a switch the reset knows
    EXPECT_EQ(t.factors[0], 8.0f);
}

TEST(TuningDefaultsTest, SerialWrapConstants) {
    // The ceiling of 3141592.15 is 3141593.
    EXPECT_EQ(kSerialWrapPeriod, int32_t(std::ceil(3141592.153589793)));
    EXPECT_EQ(kSerialWrapHalf, 1470796);
}
