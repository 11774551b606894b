/*
 * Replays the frame that ends at the model's current time in sub-steps. Each sub-step runs the
 * transitions until they settle, then steps the animation, copies joint 0 to the root and tests
 * the triggers, in that order. After the replay StepAnimation gets the whole frame's step once.
 */
#include "character/character_update.h"

#include <cmath>

#include "character/character.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"

namespace character {

namespace {

// Culled or physics-driven: the fixed-step update leaves the model alone.
constexpr uint32_t kNoUpdateFlags = kModelCulledCharacter | kModelPhysicsActive | kModelRagdoll;
static_assert(kNoUpdateFlags == 0x2300);

// Shared by all characters and not reset here, so the cut is logged once per process.
bool g_cutLogged = false;

// Opens the timing scope and closes it on every way out.
class TimingScope {
public:
    TimingScope() { CharacterUpdateTimer().Start(); }
    ~TimingScope() { CharacterUpdateTimer().Stop(); }
    TimingScope(const TimingScope&) = delete;
    TimingScope& operator=(const TimingScope&) = delete;
};

}  // namespace

// With base 0.125 and 0.3 left, the steps are 0.125, 0.09375 and 0.08125. The short step leaves at
// least a quarter of a base for the last one.
double FixedSubStep(double remaining, double base) {
    if (remaining < base) return remaining;
    if (remaining < 2.0 * base) return kShortStepFactor * base;
    return base;
}

PerfTimer& CharacterUpdateTimer() {
    static PerfTimer timer;
    return timer;
}

bool Character::Update() {
    if (IsRemoved() || model == nullptr) return false;
    if ((model->flags & kNoUpdateFlags) != 0) return true;
    {
        TimingScope scope;
        const double start = model->time.time;
        startTime = start;
        double remaining = model->time.step;
        // A non-finite step runs no sub-step.
        if (!std::isfinite(remaining) || !std::isfinite(start)) remaining = 0.0;
        const double base = (characterFlags & kCharacterPlayer) != 0 ? kPlayerBaseStep : kBaseStep;
        int32_t subSteps = 0;
        while (remaining > 0.0) {
            if (subSteps++ == kMaxSubStepsPerFrame) {
                if (!g_cutLogged) {
                    g_cutLogged = true;
                    LogModelMessage(TextRef("frame too long: fixed steps cut"));
                }
                model->time.time = start;
                break;
            }
            double step = FixedSubStep(remaining, base);
            LimitStepToNextEvent(1, step);
            remaining -= step;
            // The clock goes back and climbs to start again: with start 10, a frame of 0.25 and
            // base 0.125 it reads 9.875, 9.96875, then 10, unless an event shortens a step.
            model->time.time = start - remaining;
            // Filled once per sub-step, not per solver call, so all calls of a sub-step share it.
            double budget[3] = {step, step, step};
            bool again = true;
            int32_t calls = 0;
            while (again && calls < kMaxSolverCalls) {
                again = RunTransitions(budget);
                ++calls;
                // A transition can remove the character, and then the rest of the sub-step must
                // not run.
                if (IsRemoved()) return false;
            }
            if (again) {
                EnterMode(0, false);
                String line;
                line.AppendText(model->id.View());
                line.AppendText(TextRef(": character logic broken: "));
                if (package != nullptr) line.AppendText(package->name.View());
                LogLine(kLogBrokenLogic, line.Data());
            }
            anim.Step();
            anim.features.End();
            AdoptEvaluatedRoot();
            if (appearAction != nullptr) StepAppearAction();
            Rules().TestTriggers(scene, this);
        }
    }
    StepAnimation(model->time.step);
    return true;
}

void Character::AdoptEvaluatedRoot() {
    if (anim.JointCount() == 0) return;
    // The root takes joint 0 as evaluated; joint 0 keeps its own
    // override state (the root copy must not hold it).
    const Transform3d root = anim.Joints()[0];
    const uint8_t held = anim.OverrideBytes()[0];
    anim.SetRootTransform(root);
    anim.OverrideBytes()[0] = held;
}

}  // namespace character
