/*
 * Checks the sequence matcher with hand-picked codes and times, then the kind names, the optional
 * number and the flag helper. A test builds a definition with Steps, hands its address to an
 * InputSequence and pushes entries with rising times. A push returns true only when it completes
 * the sequence, so the tests read State and EntryCount to tell a good partial entry from a failed
 * one.
 */
#include "shell/input/input_sequence.h"

#include <gtest/gtest.h>

#include "shell/input/optional_number.h"

using namespace shell;

namespace {

// Gives every step the same limits and turns code 0 into a shift step. All positive codes are
// accepted; acceptedNegative keeps its default, so a test with negative codes sets it itself. The
// list must fit the steps array, as nothing checks its length.
SequenceDefinition Steps(std::initializer_list<int32_t> codes, double minimum, double maximum) {
    SequenceDefinition d;
    d.stepCount = 0;
    for (int32_t code : codes) {
        SequenceStep& s = d.steps[d.stepCount++];
        s.kind = code == 0 ? kStepShift : kStepCommand;
        s.code = code;
        s.minimumGap = minimum;
        s.maximumGap = maximum;
    }
    d.acceptedPositive = ~0u;
    return d;
}

TEST(InputSequence, GapsDecideBetweenCompletedTooSoonAndTooLate) {
    // The limits of the first step decide, as they cover the wait before the second entry.
    const SequenceDefinition d = Steps({1, 2}, 0.1, 0.5);
    struct Case {
        double gap;
        int32_t state;
        bool result;
    } cases[] = {{0.3, kSequenceCompleted, true},
                 {0.05, kSequenceTooSoon, false},
                 {0.6, kSequenceTooLate, false}};
    for (const Case& c : cases) {
        InputSequence m(&d);
        // The entry is right but does not finish the sequence, hence false.
        EXPECT_FALSE(m.PushCode(1, 10.0));
        EXPECT_EQ(m.State(), kSequenceInProgress);
        EXPECT_EQ(m.PushCode(2, 10.0 + c.gap), c.result) << c.gap;
        EXPECT_EQ(m.State(), c.state) << c.gap;
        EXPECT_EQ(m.Completed(), c.result ? 1 : 0);
        if (c.result) {
            EXPECT_EQ(m.EntryCount(), 0);
        }
        // Without keep trying, a finished matcher refuses every push.
        EXPECT_FALSE(m.PushCode(1, 20.0));
        EXPECT_EQ(m.State(), c.state);
    }
}

TEST(InputSequence, CodesOutsideTheMasksAreRefused) {
    SequenceDefinition d = Steps({4, -2}, 0.0, 1.0);
    // The mask 4 lets code 4 in and refuses 8; the negative mask 2 lets -2 in and refuses -1.
    d.acceptedPositive = 4;
    d.acceptedNegative = 2;
    InputSequence m(&d);
    EXPECT_FALSE(m.PushCode(8, 0.0));
    EXPECT_EQ(m.EntryCount(), 0);
    m.PushCode(4, 0.0);
    EXPECT_EQ(m.LastCode(), 4);
    // A refused code does not spoil the sequence: -2 still completes it afterwards.
    EXPECT_FALSE(m.PushCode(-1, 0.1));
    EXPECT_TRUE(m.PushCode(-2, 0.2));
}

TEST(InputSequence, KeepTryingDropsOldEntriesUntilAValidStartRemains) {
    const SequenceDefinition d = Steps({1, 1, 2}, 0.0, 1.0);
    InputSequence m(&d);
    m.SetKeepTrying(true);
    m.PushCode(1, 0.0);
    m.PushCode(1, 0.1);
    // A third "1" is wrong; dropping the oldest leaves "1 1", a valid start.
    EXPECT_FALSE(m.PushCode(1, 0.2));
    // The state still names the failure although the two entries kept are valid; the next push
    // replaces it.
    EXPECT_EQ(m.State(), kSequenceWrongStep);
    EXPECT_EQ(m.EntryCount(), 2);
    // The entries from 0.1 and 0.2 serve as the first two steps, so this one completes the
    // sequence.
    EXPECT_TRUE(m.PushCode(2, 0.3));
    EXPECT_EQ(m.Completed(), 1);

    // A wrong code that starts nothing empties the matcher.
    m.PushCode(1, 1.0);
    EXPECT_FALSE(m.PushCode(7, 1.1));
    EXPECT_EQ(m.EntryCount(), 0);
    // The shift matches no first step and is dropped too, but it was taken as an entry, so the
    // last code goes from 7 to 0.
    EXPECT_TRUE(m.PushShift(1.2) == false);
    EXPECT_EQ(m.LastCode(), 0);
}

TEST(InputSequence, UpdateReportsProgressAndTimesOut) {
    const SequenceDefinition d = Steps({1, 2}, 0.2, 0.5);
    InputSequence m(&d);
    EXPECT_FALSE(m.Update(0.0));
    m.PushCode(1, 1.0);
    // 0.1 of the minimum gap of 0.2 has passed, which makes the progress 0.5. From the minimum on
    // it stays at 1.
    EXPECT_TRUE(m.Update(1.1));
    EXPECT_FLOAT_EQ(m.Progress(), 0.5f);
    EXPECT_TRUE(m.Update(1.3));
    EXPECT_FLOAT_EQ(m.Progress(), 1.0f);
    // Exactly 0.5 after the entry counts as timed out, and later updates are refused.
    EXPECT_FALSE(m.Update(1.5));
    EXPECT_EQ(m.State(), kSequenceTimedOut);
    EXPECT_FALSE(m.Update(1.6));
}

TEST(InputSequence, KindNames) {
    EXPECT_STREQ(InputStepKindName(kStepCommand), "command");
    EXPECT_STREQ(InputStepKindName(kStepShift), "shift");
    EXPECT_STREQ(InputStepKindName(kStepTrigger), "trigger");
    // Kinds outside the known range give an empty string, not null.
    EXPECT_STREQ(InputStepKindName(3), "");
    EXPECT_STREQ(InputStepKindName(-1), "");
}

// Has just the type and number fields, which is enough for Assign.
struct FakeValue {
    int32_t type;
    float number;
};

TEST(OptionalNumberTest, HoldsOnlyNumbers) {
    OptionalNumber n;
    EXPECT_FALSE(n.IsSet());
    n.Assign(FakeValue{2, 1.5f});
    EXPECT_TRUE(n.IsSet());
    EXPECT_FLOAT_EQ(n.Value(), 1.5f);
    // Assigning another type clears the earlier number instead of keeping it, so Value falls back
    // to 0.
    n.Assign(FakeValue{3, 9.0f});  // a text value
    EXPECT_FALSE(n.IsSet());
    EXPECT_EQ(n.Value(), 0.0f);
    // The last argument chooses between setting and clearing the mask's bits: 0xF0 with 0x3 set is
    // 0xF3, and 0xF3 with 0x30 cleared is 0xC3.
    EXPECT_EQ(SetFlagBits(0xF0, 0x3, true), 0xF3u);
    EXPECT_EQ(SetFlagBits(0xF3, 0x30, false), 0xC3u);
}

}  // namespace
