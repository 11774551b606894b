/*
 * Matches timed input steps against a fixed definition. Each accepted push is stored by Record and
 * judged at once by Evaluate against the step at the same position, so earlier entries are not
 * checked again until one fails. Retry then shortens the record from its old end, while Update
 * handles the time that passes between pushes.
 */
#include "shell/input/input_sequence.h"

namespace shell {

const char* InputStepKindName(int32_t kind) {
    switch (kind) {
        case kStepCommand:
            return "command";
        case kStepShift:
            return "shift";
        case kStepTrigger:
            return "trigger";
        default:
            return "";
    }
}

bool SequenceDefinition::Accepts(int32_t code) const {
    // Negating in unsigned arithmetic keeps the lowest int32_t from overflowing. Code -4 tests
    // mask bit 4; code 0 tests no bit and is refused.
    if (code <= 0) return (acceptedNegative & (0u - static_cast<uint32_t>(code))) != 0;
    return (acceptedPositive & static_cast<uint32_t>(code)) != 0;
}

bool InputSequence::PushCode(int32_t code, double time) {
    if (state_ != kSequenceInProgress && !keepTrying_) return false;
    if (!definition_->Accepts(code)) return false;
    return Record(kStepCommand, code, time);
}

bool InputSequence::PushShift(double time) {
    if (state_ != kSequenceInProgress && !keepTrying_) return false;
    return Record(kStepShift, 0, time);
}

bool InputSequence::Record(int32_t kind, int32_t code, double time) {
    // A full record can take no further step: the oldest makes room, as a
    // retry would drop it.
    if (entryCount_ >= kMaxSequenceSteps) {
        for (int32_t i = 1; i < entryCount_; ++i) entries_[i - 1] = entries_[i];
        --entryCount_;
    }
    entries_[entryCount_++] = SequenceEntry{kind, code, time};
    lastCode_ = code;
    return Evaluate();
}

int32_t InputSequence::Check(int32_t i) const {
    if (i >= definition_->stepCount) return kSequenceWrongStep;
    const SequenceStep& step = definition_->steps[i];
    if (entries_[i].kind != step.kind || entries_[i].code != step.code) return kSequenceWrongStep;
    if (i == 0) return kSequenceInProgress;
    const SequenceStep& before = definition_->steps[i - 1];
    // The window belongs to the earlier step, so the first entry has no timing to meet.
    const double gap = entries_[i].time - entries_[i - 1].time;
    if (gap < before.minimumGap) return kSequenceTooSoon;
    if (gap > before.maximumGap) return kSequenceTooLate;
    return kSequenceInProgress;
}

bool InputSequence::Evaluate() {
    state_ = Check(entryCount_ - 1);
    if (state_ != kSequenceInProgress) return Retry();
    if (entryCount_ == definition_->stepCount) {
        // Emptying the record makes the next push step 0 again; without keepTrying_ the completed
        // state refuses further pushes.
        entryCount_ = 0;
        ++completed_;
        state_ = kSequenceCompleted;
        return true;
    }
    return false;
}

bool InputSequence::Retry() {
    if (!keepTrying_) return false;
    // Drops the oldest entry until the rest matches from step 0. For steps A, A, B the entries A,
    // A, A shrink to A, A, and a following B can still complete.
    while (entryCount_ > 0) {
        for (int32_t i = 1; i < entryCount_; ++i) entries_[i - 1] = entries_[i];
        --entryCount_;
        bool valid = true;
        for (int32_t i = 0; i < entryCount_ && valid; ++i) valid = Check(i) == kSequenceInProgress;
        if (valid) break;
    }
    return false;
}

bool InputSequence::Update(double now) {
    if (state_ != kSequenceInProgress || entryCount_ == 0) return false;
    const SequenceStep& step = definition_->steps[entryCount_ - 1];
    const double e = now - entries_[entryCount_ - 1].time;
    if (e >= step.maximumGap) {
        state_ = kSequenceTimedOut;
        return Retry();
    }
    // A minimum of zero or less never reaches the division below. With a minimum of 0.5 s, 0.2 s
    // elapsed gives progress 0.4.
    if (e >= step.minimumGap || step.minimumGap <= 0.0) {
        progress_ = 1.0f;
        return true;
    }
    progress_ = static_cast<float>(e / step.minimumGap);
    return true;
}

}  // namespace shell
