// The model's time: the scene's decision to step a model, the blended time
// scale (against numpy's float32), the step's order of work, clips and the
// idle action's random start (against std::mt19937).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/joint_sampler.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/mt_random.h"
#include "shell/reports/model_step_statistics.h"
#include "support/model_scene_fake.h"
#include "support/mt_reference.h"
#include "support/python_reference.h"

using namespace model;

namespace {

// Writes down what the model asks of its skeleton; a clip player answers
// PlayClip while `answers` is set.
class RecordingEvaluator : public SkeletonEvaluator {
public:
    void Step() override { calls.push_back("step"); }
    // The call is logged before the answer is chosen, so a refused clip still leaves its "play"
    // entry. The returned sampler is a member and lives only as long as this evaluator.
    JointSampler* PlayClip(int clip, double phase) override {
        calls.push_back("play " + std::to_string(clip) + " " + Number(phase));
        return answers ? &sampler : nullptr;
    }
    void AdvancePhase(double delta) override { calls.push_back("phase " + Number(delta)); }
    void AdvanceTime(double time, double speed) override {
        calls.push_back("time " + Number(time) + " " + Number(speed));
    }

    // Seventeen significant digits bring a double back exactly, so two equal texts mean two equal
    // numbers and the logs can be compared as strings. Whole numbers print bare: 1.0 becomes "1"
    // and 0.25 stays "0.25".
    static std::string Number(double v) {
        char text[40];
        snprintf(text, sizeof(text), "%.17g", v);
        return text;
    }

    std::vector<std::string> calls;
    JointSampler sampler;
    bool answers = true;
};

// The standard MT19937 loaded with the state the 69069 seeding makes.
std::mt19937 Reference(uint32_t seed) {
    bool loaded = false;
    std::mt19937 reference = test_support::SeededMt19937(seed, &loaded);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function must hand back a generator.
    EXPECT_TRUE(loaded);
    return reference;
}

// Two joints; clip 0 loops and moves both, clip 1 leaves joint 0 alone.
// The idle action starts at random and drives clips and a mesh effect.
tools::ModelDesc Dancer(uint32_t idleFlags) {
    tools::ModelDesc m;
    m.joints = {{"hips", -1, tools::kIdentity, 0},
                {"head", 0, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0}, 0}};
    m.subElements = {"shared\\dance"};
    // The -1 in the second clip's joint list is what leaves joint 0 out; PlayClip reads this to
    // decide whether the root stays fixed.
    m.clips = {{"sway", 0, 0, 0, 2.0f, true, 0, {}}, {"nod", 0, 0, 0, 1.0f, false, 0, {-1, 0}}};
    m.materialNames = {"skin", "glow"};
    m.meshEffects = {{4.0f, 1, 1}};
    // The track list is tuned for StartIdle. With a draw of u = 0.5 and the 3.0 duration, "sway"
    // moves to 1.5 and "nod" to phase 0.5. The mesh effect is first set to 1.5, then to 2.0 (half
    // its 4.0 period) by the 0x200 track after it, so the order of those two tracks matters.
    m.actions = {{"idle",
                  idleFlags,
                  3.0f,
                  {{0, 0, 0, 0, 0},
                   {0, 0, 0, 1, 0x200},
                   {0, 0, 0, 7, 0},  // no such clip
                   {0, 0, 5, 0, 0},
                   {0, 0, 5, 0, 0x200},
                   {0, 0, 4, 0, 0}}}};
    return m;
}

// One joint carrying one box body.
tools::ModelDesc Boxed() {
    tools::ModelDesc boxed;
    boxed.joints = {{"root"}};
    boxed.bodies = {{0, 0, 0, -1, 0, {{kBodyShapeBox, tools::kIdentity, {1, 1, 1}, 0, 2}}}};
    return boxed;
}

// Installs a small catalog of models and gives each test a fake scene whose clocks, scales and
// answers are plain fields. The random generator and the step statistics are globals, so both are
// put into a known state before a test and cleared after it.
class ModelStepTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc lamp;
        lamp.parts = {{"shade", 0}};
        lamp.meshes = {{{{-1, {0, 0, 0}, 0.375f}}, {}, 0}};
        // "pair" and "two_points" each differ from "lamp" in one respect, a second part or a
        // second attach point, so the opacity test can tell the two conditions apart.
        tools::ModelDesc pair = lamp;
        pair.parts.push_back({"bulb", 0});
        tools::ModelDesc twoPoints = lamp;
        twoPoints.meshes[0].attachPoints.push_back({-1, {1, 0, 0}, 0.5f});
        Install({{"dancer", Dancer(2)},
                 {"calm", Dancer(0)},
                 {"lamp", lamp},
                 {"pair", pair},
                 {"two_points", twoPoints},
                 {"bare", tools::ModelDesc{}},
                 {"boxed", Boxed()}});
        // A fixed seed keeps any draw repeatable from run to run; tests that compare draws seed
        // again themselves.
        g_random.Seed(66);
        shell::g_modelStepStatistics.Clear();
    }
    void TearDown() override {
        // Models made inside case loops are not destroyed there, so they pile up in the scene
        // until this point. They go before the base fixture is torn down.
        for (ModelInstance* m : scene_.Models()) ModelInstance::Destroy(m);
        g_random.Reset();
        shell::g_modelStepStatistics.Clear();
        ModelFixture::TearDown();
    }
    ModelInstance* Make(const std::string& name) {
        // A linear search that takes the first element of that name. An unknown name gives null,
        // which is why callers assert on the result before using it.
        for (int32_t i = 0; i < Catalog()->ElementCount(); ++i) {
            const TextRef n = Catalog()->ElementName(i);
            // The text is built from pointer and length, so the comparison does not depend on a
            // terminator.
            if (std::string(n.data, size_t(n.length)) == name)
                return ModelInstance::Create(&scene_, i);
        }
        return nullptr;
    }
    // A placed model whose skeleton records what it is asked.
    ModelInstance* MakeRecorded(const std::string& name, RecordingEvaluator** out) {
        ModelInstance* m = Make(name);
        if (m == nullptr) return nullptr;
        auto* recorder = new RecordingEvaluator;
        // The recorder gets the model's own skeleton before it takes over, so joints and overrides
        // still work on it while the clip calls are only logged.
        recorder->SetSkeleton(m->Skeleton());
        // The model's hold on its old evaluator has to be given up before the pointer is
        // overwritten, or that evaluator would leak. The recorder then takes its place in the
        // model, and the caller merely borrows it through `out`.
        if (m->evaluator != nullptr) m->evaluator->Release();
        m->evaluator = recorder;
        // Marks the model as placed directly, without sending it through a transform call.
        m->flags &= ~kModelNotPlaced;
        *out = recorder;
        return m;
    }

    test_support::FakeModelScene scene_;
};

TEST(LinearMotion, StepsByScaleUnlessStopped) {
    // The fields are time, step, scene step, scale and control. All the values are binary
    // fractions, so 0.25 x 0.5 = 0.125 and 10 + 0.125 are exact and can be compared with
    // EXPECT_EQ.
    LinearMotion running{10.0, 0.0, 0.25, 0.5, 0};
    running.Step();
    EXPECT_EQ(running.step, 0.125);
    EXPECT_EQ(running.time, 10.125);
    EXPECT_EQ(running.sceneStep, 0.25);

    // The old step of 7 and the scene step of 0.25 must both be overwritten with zero; otherwise a
    // reader of a stopped clock would still see a stale advance.
    LinearMotion stopped{10.0, 7.0, 0.25, 0.5, LinearMotion::kStopped | 4u};
    stopped.Step();
    EXPECT_EQ(stopped.step, 0.0);
    EXPECT_EQ(stopped.sceneStep, 0.0);
    EXPECT_EQ(stopped.time, 10.0);
}

// s0 (1 - w) + s1 w in float32, w the decayed weight raised to the minimum,
// then step = scale x scene step, bit for bit as numpy computes them.
TEST_F(ModelStepTest, TimeScaleMatchesNumpyFloat32) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    struct Case {
        double s0, s1;
        float weight, frameStep, minWeight;
        double sceneStep;
    };
    // The weight first loses twice the frame step. In the third case 0.3 - 0.2 leaves w = 0.1, so
    // the scale is 0.3 x 0.9 + 2.5 x 0.1 = 0.52. In the fourth 0.05 - 0.2 is below zero, so w is 0
    // and the scale 0.3. The fifth raises the same weight to its minimum 0.6, giving 1.62.
    const Case cases[] = {
        {1.0, 1.0, 0.7f, 0.016f, 0.0f, 0.02},     {0.1, 1.0, 1.0f, 0.0166667f, 0.0f, 1.0 / 60},
        {0.3, 2.5, 0.3f, 0.1f, 0.0f, 0.033},      {0.3, 2.5, 0.05f, 0.1f, 0.0f, 0.033},
        {0.3, 2.5, 0.05f, 0.1f, 0.6f, 0.033},     {1.0 / 3, 0.7, 0.9f, 0.01f, 0.25f, 0.125},
        {2.0, 0.0, 0.123456f, 0.001f, 0.0f, 0.1}, {0.017, 1e-3, 1.0f, 0.5f, 0.0f, 0.04},
    };
    std::string arguments;
    std::vector<std::string> ours;
    ModelInstance* m = Make("bare");
    ASSERT_NE(m, nullptr);
    for (const Case& c : cases) {
        char line[200];
        // Hexadecimal floats carry every bit, so Python starts from exactly the same inputs;
        // widening the float fields to double loses nothing.
        snprintf(line, sizeof(line), "%a %a %a %a %a %a;", c.s0, c.s1, double(c.weight),
                 double(c.frameStep), double(c.minWeight), c.sceneStep);
        arguments += line;
        scene_.timeScales[0] = c.s0;
        scene_.timeScales[1] = c.s1;
        scene_.frameStep = c.frameStep;
        scene_.sceneStep = c.sceneStep;
        m->timeWeight = c.weight;
        // A fresh clock starts at time zero and is not stopped, so after a single update the model
        // time must equal the returned step.
        m->time = LinearMotion{};
        const double step = m->UpdateTimeScale(c.minWeight);
        const float scale = float(m->time.scale);
        uint32_t bits;
        memcpy(&bits, &scale, 4);
        snprintf(line, sizeof(line), "%08x %a %a", bits, double(m->timeWeight), step);
        ours.push_back(line);
        EXPECT_EQ(m->time.time, step);
        // With both scales at one the blend must give exactly one whatever the weight, so the
        // scene step has to come through unchanged.
        if (c.s0 == 1.0 && c.s1 == 1.0) {
            EXPECT_EQ(step, c.sceneStep);
        }
    }
    // Each operand is narrowed to float32 before it is used, and the operations keep their order,
    // since a different rounding would change the last bit. Only the final product with the scene
    // step is taken in double. The [:-1] drops the empty piece after the last semicolon.
    const char* script = R"(
import sys, struct
import numpy as np
f32 = np.float32
for case in sys.argv[1].split(';')[:-1]:
    s0, s1, weight, frame, least, scene = (float.fromhex(v) for v in case.split())
    w = f32(weight) - f32(2) * f32(frame)
    w = max(w, f32(0))
    w = max(w, f32(least))
    scale = f32(s0) * (f32(1) - w) + f32(s1) * w
    bits = struct.unpack('<I', struct.pack('<f', scale))[0]
    print('%08x %s %s' % (bits, float(w).hex(), (float(scale) * scene).hex()))
)";
    bool ok = false;
    const std::string out = RunPython(script, {arguments}, &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    // Python prints one line per case in input order, so the index pairs the two results. The
    // getline assertion stops the test if a line is absent.
    for (size_t i = 0; i < ours.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        // printf's %a and Python's hex() spell the same number differently.
        unsigned bits = 0;
        // The 63 in the scan format leaves room for the terminator in these 64-byte buffers.
        char weight[64], step[64];
        ASSERT_EQ(sscanf(line.c_str(), "%x %63s %63s", &bits, weight, step), 3);
        unsigned ourBits = 0;
        char ourWeight[64], ourStep[64];
        ASSERT_EQ(sscanf(ours[i].c_str(), "%x %63s %63s", &ourBits, ourWeight, ourStep), 3);
        EXPECT_EQ(ourBits, bits) << "case " << i;
        EXPECT_EQ(strtod(ourWeight, nullptr), strtod(weight, nullptr)) << "case " << i;
        EXPECT_EQ(strtod(ourStep, nullptr), strtod(step, nullptr)) << "case " << i;
    }
}

TEST_F(ModelStepTest, TimeWeightDecaysWithinHalfASecondUnlessALinkedModelHoldsIt) {
    ModelInstance* m = Make("bare");
    ModelInstance* held = Make("lamp");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(held, nullptr);
    // Each update takes 2 x frameStep, here 1/30, off the weight, so thirty frames, half a second
    // in all, use up a weight of one.
    scene_.frameStep = 0.5f / 30;
    for (int frame = 0; frame < 30; ++frame) m->UpdateTimeScale(0.0f);
    EXPECT_EQ(m->timeWeight, 0.0f);

    // Three values compete here: the model's own weight, already decayed to 0, the minimum of 0.25
    // passed in, and the linked model's 0.75. The largest wins.
    held->timeWeight = 0.75f;
    m->linkedModels.Add({0, 1, held, 0});
    m->UpdateTimeScale(0.25f);
    EXPECT_EQ(m->timeWeight, 0.75f);
    // The entry was added by hand, so it is taken out again before teardown destroys the two
    // models.
    m->linkedModels.clear();
}

TEST_F(ModelStepTest, StoppedClockKeepsTheModelTime) {
    ModelInstance* m = Make("bare");
    ASSERT_NE(m, nullptr);
    scene_.sceneStep = 0.02;
    m->time.time = 5.0;
    // The scene step stays at 0.02, so only the control flag can keep the time at 5.0 instead of
    // 5.02.
    m->time.control = LinearMotion::kStopped;
    EXPECT_EQ(m->UpdateTimeScale(0.0f), 0.0);
    EXPECT_EQ(m->time.time, 5.0);
    EXPECT_EQ(m->time.sceneStep, 0.0);
}

TEST_F(ModelStepTest, BodyTimeFactorStopsWithoutAUsablePhysicsClock) {
    ModelInstance* m = Make("bare");
    ASSERT_NE(m, nullptr);
    m->time.scale = 0.5;
    struct Case {
        bool active;
        double physics;
        double factor;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The factor is the model's scale over the physics scale: 0.5 / 0.25 = 2. Without active
    // physics it is zero. A zero or NaN divisor would otherwise send infinity or NaN on to the
    // bodies, so those give zero too, as do both infinities.
    const Case cases[] = {{false, 1.0, 0.0}, {true, 0.25, 2.0}, {true, 0.0, 0.0},
                          {true, inf, 0.0},  {true, -inf, 0.0}, {true, std::nan(""), 0.0}};
    for (const Case& c : cases) {
        scene_.physicsTimeScale = c.physics;
        // The flag as the bodies set it; this model has none.
        m->flags = c.active ? m->flags | kModelPhysicsActive : m->flags & ~kModelPhysicsActive;
        EXPECT_EQ(m->BodyTimeFactor(), c.factor) << c.active << " " << c.physics;
    }
}

TEST_F(ModelStepTest, ActivitySkipsHiddenAndStillModels) {
    struct Case {
        const char* label;
        uint32_t flags, flags2;
        bool withAction;
        bool stepped;
    };
    // A running action gets a model stepped although it is not placed, or is fixed, partless and
    // flagged. It does not help against the never-stepped flag or the hiding flags tried with it.
    const Case cases[] = {
        {"placed", 0, 0, false, true},
        {"never stepped", kModelNeverStepped, 0, true, false},
        {"hidden with owner", kModelHiddenWithOwner, 0, true, false},
        {"hidden", 0, kModelHidden, false, false},
        {"hidden by other", 0, kModelHiddenByOther, true, false},
        {"not placed", kModelNotPlaced, 0, false, false},
        {"not placed, with action", kModelNotPlaced, 0, true, true},
        {"fixed, partless, flagged", kModelFixedRoot, kModelHiddenByOther2, false, false},
        {"fixed, partless, flagged, with action", kModelFixedRoot, kModelHiddenByOther2, true,
         true},
        {"free, partless, flagged", 0, kModelHiddenByOther2, false, true},
    };
    scene_.sceneStep = 0.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ModelInstance* m = Make("bare");
        ASSERT_NE(m, nullptr);
        // The moved flag is set beforehand as a probe: a skipped model must lose it, while a
        // stepped one keeps it.
        m->flags = c.flags | kModelMoved;
        m->flags2 = c.flags2;
        if (c.withAction) m->PlayAction(0, 0);
        // PlayAction writes to the same log, so it is emptied here; the two calls expected later
        // are the step's own "advance" and "apply".
        scene_.actionCalls.clear();
        m->UpdateActivity();
        EXPECT_EQ(m->time.time, c.stepped ? 0.5 : 0.0);
        EXPECT_EQ((m->flags & kModelMoved) != 0, c.stepped);
        EXPECT_EQ(scene_.actionCalls.size(), c.stepped && c.withAction ? 2u : 0u);
    }
}

TEST_F(ModelStepTest, SleepingZoneSwitchesPhysicsOff) {
    struct Case {
        int32_t cell;
        bool physics;
        float activity;
        bool asked, stillActive;
    };
    // An activity of 0.2 puts the bodies to sleep and 0.5 leaves them running. A model in no cell
    // (-1) keeps its physics without a query, even with the activity at 0. When physics is already
    // off, the zone is not asked and nothing is switched on.
    const Case cases[] = {{3, true, 0.2f, true, false},
                          {3, true, 0.5f, true, true},
                          {-1, true, 0.0f, false, true},
                          {3, false, 0.0f, false, false}};
    for (const Case& c : cases) {
        // Physics switches only on models that have bodies.
        ModelInstance* m = Make("boxed");
        ASSERT_NE(m, nullptr);
        // The braces convert the enumerator to uint32_t so that both arms of the conditional have
        // the same type.
        m->flags = c.physics ? uint32_t{kModelPhysicsActive} : 0u;
        m->visibilityCell = c.cell;
        scene_.zoneActivity = c.activity;
        scene_.zoneQueries.clear();
        m->UpdateActivity();
        EXPECT_EQ(scene_.zoneQueries, c.asked ? std::vector<int32_t>{3} : std::vector<int32_t>{});
        EXPECT_EQ((m->flags & kModelPhysicsActive) != 0, c.stillActive);
    }
}

TEST_F(ModelStepTest, StepCountsVisibleAndMovingModels) {
    struct Case {
        uint32_t flags, flags2;
        uint64_t visible, moving;
    };
    // A model counts as moving only if it is visible and its root is free. A fixed root therefore
    // still adds to the visible count, and a hidden model adds to neither.
    const Case cases[] = {{0, 0, 1, 1},
                          {kModelFixedRoot, 0, 1, 0},
                          {0, kModelHiddenByOther2, 0, 0},
                          {kModelFixedRoot, kModelHidden, 0, 0}};
    ModelInstance* m = Make("bare");
    ASSERT_NE(m, nullptr);
    for (const Case& c : cases) {
        shell::g_modelStepStatistics.Clear();
        m->flags = c.flags;
        m->flags2 = c.flags2;
        m->Step(0.1);
        EXPECT_EQ(shell::g_modelStepStatistics.steppedVisible, c.visible);
        EXPECT_EQ(shell::g_modelStepStatistics.moving, c.moving);
    }
    char text[80];
    // The first count does not fit in 32 bits, so the text comes out right only if the whole
    // 64-bit value is formatted.
    shell::g_modelStepStatistics = {12345678901234ull, 7};
    shell::g_modelStepStatistics.Format(text, sizeof(text));
    EXPECT_STREQ(text, "models stepped 12345678901234, moving 7");
}

TEST_F(ModelStepTest, StepClearsOverridesAdvancesTheActionThenTheClip) {
    RecordingEvaluator* skeleton = nullptr;
    ModelInstance* m = MakeRecorded("dancer", &skeleton);
    ASSERT_NE(m, nullptr);
    Transform3d held;
    held.SetScaledIdentity(1.0);
    // Plants an override that the step has to clear; the assertion after it makes sure there was
    // something to clear.
    skeleton->SetJointTransform(1, held);
    ASSERT_TRUE(skeleton->HasOverrides());
    m->PlayAction(0, 0);
    m->flags |= kModelPlaysClip;
    scene_.actionCalls.clear();
    m->Step(0.25);
    EXPECT_FALSE(skeleton->HasOverrides());
    EXPECT_EQ(scene_.actionCalls, (std::vector<std::string>{"advance", "apply"}));
    // The clip advances by the model's own step of 0.25 at speed 1, and only then is the skeleton
    // stepped, so the pose belongs to the new time.
    EXPECT_EQ(skeleton->calls, (std::vector<std::string>{"time 0.25 1", "step"}));

    skeleton->calls.clear();
    // Without the clip flag the step must leave the evaluator's clock and pose alone, even though
    // the action is still running.
    m->flags &= ~kModelPlaysClip;
    m->Step(0.25);
    EXPECT_TRUE(skeleton->calls.empty());
}

TEST_F(ModelStepTest, PlayClipSetsLoopAndFixedRootFromTheClip) {
    RecordingEvaluator* skeleton = nullptr;
    ModelInstance* m = MakeRecorded("dancer", &skeleton);
    ASSERT_NE(m, nullptr);
    struct Case {
        int32_t clip;
        bool answers;
        bool result, loops, fixedRoot;
    };
    // Clip 0 moves joint 0, so it frees the root; clip 1 leaves that joint out, so the root stays
    // fixed. In the last case the evaluator refuses the clip: PlayClip returns false, yet the root
    // is freed all the same.
    const Case cases[] = {{0, true, true, true, false},
                          {1, true, true, false, true},
                          {0, false, false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        skeleton->answers = c.answers;
        // The loop bit starts as the opposite of what is expected, so PlayClip has to set it for a
        // looping clip and clear it for the other.
        skeleton->sampler.flags = c.loops ? 0 : 0x100;
        m->flags |= kModelFixedRoot;
        m->flags &= ~kModelPlaysClip;
        EXPECT_EQ(m->PlayClip(c.clip), c.result);
        // The clip flag is expected in every case, including the one where no sampler came back.
        EXPECT_NE(m->flags & kModelPlaysClip, 0u);
        EXPECT_EQ((m->flags & kModelFixedRoot) != 0, c.fixedRoot);
        if (c.answers) {
            EXPECT_EQ((skeleton->sampler.flags & 0x100) != 0, c.loops);
        }
    }
}

// One draw u of the generator: the clip track moves by u x duration, the
// 0x200 clip track by the fraction u, the mesh effect to u x duration or u x
// its period; the clip outside the array and the effect track are skipped.
TEST_F(ModelStepTest, IdleStartsAtTheReferenceGeneratorsDraw) {
    for (uint32_t seed : {66u, 4357u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seed);
        RecordingEvaluator* skeleton = nullptr;
        ModelInstance* m = MakeRecorded("dancer", &skeleton);
        ASSERT_NE(m, nullptr);
        std::mt19937 reference = Reference(seed);
        // Seeding also restarts the draw count, which is why exactly one draw can be expected
        // after StartIdle, whatever the previous seed's pass consumed.
        g_random.Seed(seed);
        // Dividing a 32-bit draw by 2^32 gives a fraction from 0 up to but not including 1, so the
        // start never reaches the full duration.
        const double u = reference() / 4294967296.0;
        const double d = u * 3.0f;
        m->StartIdle();
        EXPECT_EQ(g_random.Draws(), 1u);
        // Both clips are started at phase 0 and moved afterwards, one by time and one by phase.
        // The single draw serves them all, so the tracks stay in step with each other.
        EXPECT_EQ(skeleton->calls, (std::vector<std::string>{
                                       "play 0 0", "time " + RecordingEvaluator::Number(d) + " 1",
                                       "play 1 0", "phase " + RecordingEvaluator::Number(u)}));
        ASSERT_EQ(m->materialStates.count, 2);
        EXPECT_EQ(m->materialStates[0].active, 0);
        EXPECT_EQ(m->materialStates[1].active, 1);
        EXPECT_NE(m->materialStates[1].effect, nullptr);
        // The later 0x200 track wins: u times the period.
        EXPECT_EQ(m->materialStates[1].time, u * 4.0f);
        // The following numbers must agree as well, which proves that both generators stand at the
        // same place after the idle start.
        EXPECT_EQ(reference(), g_random.Next());
    }
}

TEST_F(ModelStepTest, IdleWithoutRandomStartDrawsNothing) {
    RecordingEvaluator* skeleton = nullptr;
    ModelInstance* m = MakeRecorded("calm", &skeleton);
    ASSERT_NE(m, nullptr);
    // The count is compared with its value just before the call, so draws made while creating the
    // model would not matter.
    const uint32_t draws = g_random.Draws();
    m->StartIdle();
    EXPECT_EQ(g_random.Draws(), draws);
    // The clips are still moved, only by zero: the same calls appear as with a random start.
    EXPECT_EQ(skeleton->calls,
              (std::vector<std::string>{"play 0 0", "time 0 1", "play 1 0", "phase 0"}));
    EXPECT_EQ(m->materialStates[1].time, 0.0);

    // The lamp has no actions, so there is no idle to start and its skeleton must not be asked for
    // anything.
    RecordingEvaluator* bareSkeleton = nullptr;
    ModelInstance* bare = MakeRecorded("lamp", &bareSkeleton);
    ASSERT_NE(bare, nullptr);
    bare->StartIdle();
    EXPECT_TRUE(bareSkeleton->calls.empty());
}

TEST_F(ModelStepTest, SinglePartOpacityIsTheOnlyAttachPointsRadius) {
    // The radius counts as opacity only with exactly one part and one attach point. A second part,
    // a second point or no part at all falls back to 1.
    const std::pair<const char*, float> cases[] = {
        {"lamp", 0.375f}, {"pair", 1.0f}, {"two_points", 1.0f}, {"bare", 1.0f}};
    for (const auto& [name, opacity] : cases) {
        ModelInstance* m = Make(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->SinglePartOpacity(), opacity) << name;
    }
}

}  // namespace
