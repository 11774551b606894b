// The tuning record: values the camera, the renderer, the sound system, the
// effects and the characters read, kept in one global with fixed defaults.
// What each field means belongs to the code that reads it; here they keep
// their order and their starting values.
#pragma once

#include <cstdint>

namespace runtime {

constexpr int32_t kTuningFactorCount = 5;
constexpr int32_t kTuningFirstSwitchCount = 3;
constexpr int32_t kTuningValueCount = 17;
constexpr int32_t kTuningSwitchCount = 17;
constexpr int32_t kTuningOnSwitchCount = 3;
constexpr int32_t kTuningZeroBytes = 24;
// The leading values ResetSwitches restores.
constexpr int32_t kTuningResetValueCount = 6;

struct TuningDefaults {
    TuningDefaults() { Init(); }

    // Every field to its default.
    void Init();
    // Only the switches, the first six values and the word after the three
    // switches that start on.
    void ResetSwitches();

    float factors[kTuningFactorCount];
    int32_t one;
    float scale;
    uint8_t firstSwitches[kTuningFirstSwitchCount];
    int32_t values[kTuningValueCount];
    uint8_t switches[kTuningSwitchCount];
    uint8_t onSwitches[kTuningOnSwitchCount];
    int32_t afterSwitches;
    uint8_t zeros[kTuningZeroBytes];
    int32_t last;
    void* object;
};

extern TuningDefaults g_tuning;

// The path finder's serial wrap-around: P = ceil(3141592.153589793) and
// H = P / 2 - 100000.
constexpr int32_t kSerialWrapPeriod = 3141593;
constexpr int32_t kSerialWrapHalf = kSerialWrapPeriod / 2 - 100000;
static_assert(kSerialWrapHalf == 1470796);

}  // namespace runtime
