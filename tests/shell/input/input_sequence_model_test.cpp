// The matcher against a plain model of its rules, driven by random steps.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "shell/input/input_sequence.h"

using namespace shell;

namespace {

// Judges entries from the definition alone and records its verdict in state as bare numbers the
// test compares with State(): 0 in progress, 1 completed, 2 wrong step, 3 too soon, 4 too late, 5
// timed out.
struct Model {
    const SequenceDefinition* d;
    std::vector<SequenceEntry> entries;
    int completed = 0, lastCode = 0, state = 0;
    float progress = 0.0f;
    bool keep = false;

    // The gap before entry i is judged by the limits of step i - 1, since a step's limits describe
    // the wait after it. Both ends are allowed: with limits 0.1 and 0.5, a gap of 0.05 gives 3 and
    // 0.6 gives 4. Entry 0 has no gap to check.
    int Check(size_t i) const {
        if (static_cast<int>(i) >= d->stepCount) return 2;
        const SequenceStep& s = d->steps[i];
        if (entries[i].kind != s.kind || entries[i].code != s.code) return 2;
        if (i == 0) return 0;
        const SequenceStep& b = d->steps[i - 1];
        const double gap = entries[i].time - entries[i - 1].time;
        if (gap < b.minimumGap) return 3;
        if (gap > b.maximumGap) return 4;
        return 0;
    }
    // Drops at least the oldest entry, then goes on until the rest is a valid start or nothing
    // remains. The failure code stays in state, so Update refuses until another Push, which keep
    // lets through.
    bool Retry() {
        if (!keep) return false;
        while (!entries.empty()) {
            entries.erase(entries.begin());
            bool all = true;
            // Each drop moves the others one step down, so kinds, codes and gaps are all checked
            // anew; the new first entry loses its gap check.
            for (size_t i = 0; i < entries.size(); ++i) all = all && Check(i) == 0;
            if (all) break;
        }
        return false;
    }
    bool Evaluate() {
        // Checking the newest entry is enough, because those before it passed when they were
        // pushed or in Retry.
        state = Check(entries.size() - 1);
        if (state == 0 && static_cast<int>(entries.size()) == d->stepCount) {
            entries.clear();
            ++completed;
            state = 1;
            return true;
        }
        if (state == 0) return false;
        return Retry();
    }
    bool Push(int kind, int code, double time) {
        if (state != 0 && !keep) return false;
        // The masks apply to commands only. A refused code changes neither state nor lastCode.
        if (kind == 0 && !d->Accepts(code)) return false;
        entries.push_back({kind, code, time});
        lastCode = code;
        return Evaluate();
    }
    bool Update(double now) {
        if (state != 0 || entries.empty()) return false;
        const SequenceStep& s = d->steps[entries.size() - 1];
        const double e = now - entries.back().time;
        // Here the maximum itself is too late, while Check still accepts an entry pushed exactly
        // at it.
        if (e >= s.maximumGap) {
            state = 5;
            return Retry();
        }
        if (e >= s.minimumGap) {
            progress = 1.0f;
            return true;
        }
        // The gap is below the minimum here and time never runs backwards in the test, so the
        // divisor is above zero.
        progress = static_cast<float>(e / s.minimumGap);
        return true;
    }
};

TEST(InputSequence, FollowsTheRulesForRandomEntries) {
    // The fixed seed repeats the same rounds on each run, so a failing round and step can be
    // reproduced.
    std::mt19937 rng(2121);
    for (int round = 0; round < 3000; ++round) {
        SequenceDefinition d;
        d.stepCount = 1 + static_cast<int32_t>(rng() % 5);
        for (int32_t i = 0; i < d.stepCount; ++i) {
            SequenceStep& s = d.steps[i];
            s.kind = rng() % 4 == 0 ? kStepShift : kStepCommand;
            // Codes from -1 to 2 keep the range small, so random entries often match.
            s.code = s.kind == kStepShift ? 0 : static_cast<int32_t>(rng() % 4) - 1;
            s.minimumGap = (rng() % 4) * 0.05;
            s.maximumGap = s.minimumGap + (rng() % 5) * 0.05;
        }
        d.acceptedPositive = rng() % 4 == 0 ? rng() % 16 : ~0u;
        d.acceptedNegative = rng() % 4 == 0 ? rng() % 4 : ~0u;
        InputSequence m(&d);
        Model model{&d};
        model.keep = rng() % 2 == 0;
        m.SetKeepTrying(model.keep);
        double time = 0.0;
        for (int step = 0; step < 40; ++step) {
            // Time moves by multiples of 0.025 and the limits are multiples of 0.05, so gaps often
            // fall on or next to a limit.
            time += (rng() % 8) * 0.025;
            int what = static_cast<int>(rng() % 6);
            int32_t code = static_cast<int32_t>(rng() % 5) - 2;
            // Half the entries are the step the sequence waits for.
            if (what >= 2 && rng() % 2 == 0) {
                // Without keep trying, a wrong last step leaves stepCount entries in the list; the
                // modulo keeps the index inside the steps then.
                const SequenceStep& next = d.steps[model.entries.size() % d.stepCount];
                what = next.kind == kStepShift ? 0 : 2;
                code = next.code;
            }
            bool got, want;
            if (what == 0) {
                got = m.PushShift(time);
                want = model.Push(1, 0, time);
            } else if (what == 1) {
                got = m.Update(time);
                want = model.Update(time);
            } else {
                got = m.PushCode(code, time);
                want = model.Push(0, code, time);
            }
            ASSERT_EQ(got, want) << round << " " << step;
            ASSERT_EQ(m.State(), model.state) << round << " " << step;
            ASSERT_EQ(m.EntryCount(), static_cast<int32_t>(model.entries.size()));
            for (size_t i = 0; i < model.entries.size(); ++i) {
                ASSERT_EQ(m.Entry(static_cast<int32_t>(i)).kind, model.entries[i].kind);
                ASSERT_EQ(m.Entry(static_cast<int32_t>(i)).code, model.entries[i].code);
                ASSERT_EQ(m.Entry(static_cast<int32_t>(i)).time, model.entries[i].time);
            }
            ASSERT_EQ(m.Completed(), model.completed);
            ASSERT_EQ(m.LastCode(), model.lastCode);
            ASSERT_EQ(m.Progress(), model.progress) << round << " " << step;
        }
    }
}

}  // namespace
