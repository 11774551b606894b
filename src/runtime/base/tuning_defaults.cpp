/*
 * Fills the global tuning record with fixed defaults as it is constructed, and later puts part of
 * it back on request. The full set-up and the partial reset share one switch helper, so both leave
 * the switches in the same state.
 */
#include "runtime/base/tuning_defaults.h"

#include <cstring>

namespace runtime {

TuningDefaults g_tuning;

namespace {
constexpr float kFactorDefaults[kTuningFactorCount] = {0.3f, 0.3f, 4.0f, 10.0f, 2.0f};
constexpr float kScaleDefault = 1.7f;
constexpr int32_t kValueDefaults[kTuningValueCount] = {0, 0, 0, 0, 0, 1, 0, 1, 1,
                                                       0, 0, 0, 0, 0, 0, 0, 4};
// Of the seventeen switches only the sixteenth starts on.
constexpr int32_t kSwitchOnIndex = 15;

void SetSwitchDefaults(TuningDefaults& t) {
    memset(t.firstSwitches, 0, sizeof(t.firstSwitches));
    memset(t.switches, 0, sizeof(t.switches));
    t.switches[kSwitchOnIndex] = 1;
    t.afterSwitches = 0;
}
}  // namespace

void TuningDefaults::Init() {
    memcpy(factors, kFactorDefaults, sizeof(factors));
    one = 1;
    scale = kScaleDefault;
    memcpy(values, kValueDefaults, sizeof(values));
    SetSwitchDefaults(*this);
    memset(onSwitches, 1, sizeof(onSwitches));
    memset(zeros, 0, sizeof(zeros));
    last = 0;
    object = nullptr;
}

void TuningDefaults::ResetSwitches() {
    // Copies 6 of the 17 values: indices 0 to 4 become 0 and index 5 becomes 1, while 6 to 16 keep
    // what they hold.
    memcpy(values, kValueDefaults, sizeof(int32_t) * kTuningResetValueCount);
    SetSwitchDefaults(*this);
}

}  // namespace runtime
