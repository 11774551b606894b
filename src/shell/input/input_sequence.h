// An input sequence: a fixed series of input steps that must be entered in
// order, each within a time window after the one before. The matcher
// records the steps as they arrive, counts completed sequences and tells
// why a partial entry failed.
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>

namespace shell {

constexpr int32_t kMaxSequenceSteps = 32;

enum InputStepKind : int32_t { kStepCommand = 0, kStepShift = 1, kStepTrigger = 2 };

// "command", "shift", "trigger"; empty for any other kind.
const char* InputStepKindName(int32_t kind);

enum SequenceState : int32_t {
    kSequenceInProgress = 0,
    kSequenceCompleted = 1,
    kSequenceWrongStep = 2,
    kSequenceTooSoon = 3,
    kSequenceTooLate = 4,
    kSequenceTimedOut = 5,
};

struct SequenceStep {
    int32_t kind = kStepCommand;
    int32_t code = 0;
    double minimumGap = 0.0;  // to the next step's entry, in seconds
    double maximumGap = 0.0;
};

struct SequenceDefinition {
    SequenceStep steps[kMaxSequenceSteps];
    int32_t stepCount = 1;
    uint32_t acceptedNegative = 0;  // a code c <= 0 is accepted when mask & -c
    uint32_t acceptedPositive = 0;  // a code c > 0 is accepted when mask & c

    bool Accepts(int32_t code) const;
};

struct SequenceEntry {
    int32_t kind = 0;
    int32_t code = 0;
    double time = 0.0;
};

class InputSequence {
public:
    explicit InputSequence(const SequenceDefinition* definition) : definition_(definition) {}

    bool PushCode(int32_t code, double time);
    bool PushShift(double time);
    bool Update(double now);

    int32_t State() const { return state_; }
    int32_t EntryCount() const { return entryCount_; }
    int32_t Completed() const { return completed_; }
    int32_t LastCode() const { return lastCode_; }
    float Progress() const { return progress_; }
    const SequenceEntry& Entry(int32_t i) const { return entries_[i]; }
    void SetKeepTrying(bool on) { keepTrying_ = on ? 1 : 0; }

private:
    bool Record(int32_t kind, int32_t code, double time);
    int32_t Check(int32_t i) const;
    bool Evaluate();
    bool Retry();

    const SequenceDefinition* definition_;
    SequenceEntry entries_[kMaxSequenceSteps];
    int32_t entryCount_ = 0;
    int32_t completed_ = 0;
    int32_t lastCode_ = 0;
    int32_t state_ = kSequenceInProgress;
    float progress_ = 0.0f;
    uint8_t keepTrying_ = 0;
};

}  // namespace shell
