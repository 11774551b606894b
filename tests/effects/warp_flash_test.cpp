// The warp flash's five weights over twelve seconds against a numpy
// simulation of the eases, its light, its fog share, the "warp_end" event
// a compiled script sees, and the rage effect's weights and anchor.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "effects/editors/effect_editors.h"
#include "effects/effect_source.h"
#include "effects/light_state_fixture.h"
#include "effects/lights/light_table.h"
#include "effects/lights/scene_lights.h"
#include "effects/scene_effect.h"
#include "effects/warp_flash.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "model/model_light_track.h"
#include "render/camera.h"
#include "script/vm/script_context.h"
#include "script/vm/script_module.h"
#include "support/python_reference.h"
#include "support/script_compile.h"

using namespace effects;

namespace {

// Stands in for the object an effect is attached to. It counts references instead of managing a
// lifetime, so the tests can see when an effect takes and drops its hold.
class FakeSource : public EffectSource {
public:
    void AddSourceReference() override { ++references; }
    void ReleaseSourceReference() override { --references; }
    model::ModelScene* SourceScene() override { return scene; }
    ModelInstance* SourceModel() override { return model; }
    Vector3d SourcePosition() override { return position; }

    int references = 0;
    model::ModelScene* scene = nullptr;
    ModelInstance* model = nullptr;
    // Three different coordinates, so that mixed-up axes would show. The light test relies on y
    // being 2.
    Vector3d position = {1.0, 2.0, 3.0};
};

}  // namespace

class WarpFlashTest : public LightStateFixture {
protected:
    void SetUp() override {
        LightStateFixture::SetUp();
        editor_.fogColor = EffectParam::MakeColour({0.2f, 0.4f, 0.6f});
        // The three fog numbers come out as start 5, end 50 and opacity 0.5 when the flash is
        // blended into a view's light.
        editor_.fogAtt0 = EffectParam::MakeNumber(5.0f);
        editor_.fogAtt1 = EffectParam::MakeNumber(50.0f);
        editor_.fogAtt2 = EffectParam::MakeNumber(0.5f);
        editor_.lightColor = EffectParam::MakeColour({1.0f, 0.8f, 0.6f});
        // These two are expected unchanged as the light's start and end distances, 2 and 8; the
        // weight scales the colour, not the distances.
        editor_.lightAtt0 = EffectParam::MakeNumber(2.0f);
        editor_.lightAtt1 = EffectParam::MakeNumber(8.0f);
        source_.scene = &scene_;
        // The flash takes the light in slot 0 as its target, so the slots have to be filled before
        // Start.
        state_.effectLights[0] = AddLight(state_);
        state_.effectLights[1] = AddLight(state_);
    }
    WarpFlashEditor editor_;
    FakeSource source_;
};

TEST_F(WarpFlashTest, WeightsFollowTheEasesOverTwelveSeconds) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    WarpFlash flash(&state_);
    flash.definition = &editor_;
    // A time other than zero, so that startTime can be seen to come from the scene's clock.
    scene_.time = 7.5;
    WarpFlashStart start;
    start.duration = 10.0f;
    start.sound = TextRef("warp");
    flash.Start(&source_, start);
    EXPECT_EQ(source_.references, 1);
    EXPECT_EQ(flash.startTime, 7.5);
    EXPECT_EQ(flash.target, state_.effectLights[0]);
    ASSERT_EQ(scene_.sounds.size(), 1u);
    EXPECT_EQ(scene_.sounds[0].first, "warp");
    EXPECT_EQ(scene_.sounds[0].second, 0x200u);

    // 1/32 is exact in binary, so adding it up does not drift: 9 s is exactly step 288 and 10 s
    // exactly step 320.
    const double dt = 1.0 / 32.0;
    const int steps = 12 * 32;
    std::ostringstream got;
    got.precision(9);
    // Negative until the light is let go. The turn is triggered when elapsed exceeds 9, at step
    // 289, and shows from step 290 on. Falling by (1/32) / 2 = 1/64 a step takes 64 steps, so 0 is
    // reached at step 353, or 11.03 s, inside the tolerance of 1/16 s.
    double lightOffAt = -1.0;
    for (int i = 0; i < steps; ++i) {
        flash.Update(dt);
        flash.UpdateLight();
        if (lightOffAt < 0.0 && flash.target == nullptr) lightOffAt = (i + 1) * dt;
        // This order must match the order in which the script prints its weights: five weights
        // with time and value, ten numbers a line.
        for (const EaseValue* e : {&flash.fogWeight, &flash.lightWeight, &flash.spareWeight,
                                   &flash.fadeWeights[0], &flash.fadeWeights[1]})
            got << e->time << ' ' << e->Value() << ' ';
        got << '\n';
    }
    // The simulation moves the weights first and changes targets afterwards, so a new target takes
    // effect one step later. elapsed is kept as float32 to round as a float would.
    const char* script = R"(
import sys
import numpy as np
# Each weight: [time, target, rate]; the time moves towards the target by
# dt / rate inside the window 0..1; the value is the time in the window.
fog, light, spare, fade0, fade1 = ([0.0, 1.0, 0.3], [0.0, 1.0, 0.05], [0.0, 0.0, 2.0],
                                   [0.0, 0.0, 0.3], [0.0, 0.4, 0.3])
dt, duration, elapsed = 1.0 / 32.0, 10.0, np.float32(0.0)
out = []
for i in range(12 * 32):
    elapsed = np.float32(elapsed + dt)
    for w in (fog, light, fade0, fade1, spare):
        if w[0] != w[1]:
            step = dt / w[2]
            w[0] = min(w[0] + step, w[1], 1.0) if w[0] < w[1] else max(w[0] - step, w[1], 0.0)
    if elapsed > duration - 1:
        light[1], light[2] = 0.0, 2.0
    if elapsed > duration:
        fog[1], fog[2] = 0.0, 3.0
        fade0[1], fade0[2] = 1.0, 3.0
        fade1[1], fade1[2] = 1.0, 3.0
    out.append(' '.join('%.9f %.9f' % (w[0], min(max(w[0], 0.0), 1.0))
                        for w in (fog, light, spare, fade0, fade1)))
print('\n'.join(out))
)";
    bool ok = false;
    std::istringstream want(RunPython(script, {}, &ok));
    ASSERT_TRUE(ok);
    std::istringstream have(got.str());
    for (int i = 0; i < steps; ++i) {
        for (int k = 0; k < 10; ++k) {
            double a = 0.0, b = 0.0;
            // Checking each read makes output that is too short fail here instead of comparing
            // zeros.
            ASSERT_TRUE(have >> a);
            ASSERT_TRUE(want >> b);
            ASSERT_NEAR(a, b, 1e-6) << "step " << i << " value " << k;
        }
    }
    // The light turned back after 9 s and was let go when its weight
    // reached 0 (2 s later); the fog turned back after 10 s.
    EXPECT_NEAR(lightOffAt, 11.0, 2 * dt);
    EXPECT_EQ(state_.effectLights[0]->kind, model::kLightKindFinished);
    // The fog falls for 63 of the 384 steps at (1/32) / 3 each, about 0.656 in all, which leaves
    // about 0.344. The first fade weight has climbed from 0 to 0.656 by then, which is why the
    // source is still held.
    EXPECT_LT(flash.fogWeight.time, 1.0);
    EXPECT_EQ(source_.references, 1);  // the fade is not back at 1 yet
    flash.ReleaseSource();
    EXPECT_EQ(source_.references, 0);
}

TEST_F(WarpFlashTest, LightAndFogFollowTheWeights) {
    WarpFlash flash(&state_);
    flash.definition = &editor_;
    flash.Start(&source_, WarpFlashStart{});
    // A start block left at its defaults lasts 10 s.
    EXPECT_EQ(flash.duration, 10.0f);
    // The light weight takes 0.05 s for its full range and the fog weight 0.3 s, so 0.025 s brings
    // them to 0.5 and 1/12.
    flash.Update(0.025);  // the light weight halfway up, the fog a twelfth
    flash.UpdateLight();
    SceneLight& target = *state_.effectLights[0];
    EXPECT_EQ(target.kind, 3);
    // The source stands at y = 2, so the light is expected 3 above it.
    EXPECT_EQ(target.position.y, 5.0f);
    EXPECT_FLOAT_EQ(target.colour.x, 0.5f);
    EXPECT_EQ(target.fogStart, 2.0f);
    EXPECT_EQ(target.fogEnd, 8.0f);

    // Values unlike the flash's own, so that the blend shows in each field checked.
    SceneLight view;
    view.colour = {1.0f, 1.0f, 1.0f};
    view.fogStart = 1.0f;
    view.fogEnd = 2.0f;
    view.fogOpacity = 0.0f;
    const float a = flash.fogWeight.Value();
    ASSERT_GT(a, 0.0f);
    flash.ApplyToLight(view);
    // With a = 1/12 the green becomes 11/12 + 0.4/12 = 0.95, and the fog end 2 * 11/12 + 50/12 =
    // 6.
    EXPECT_FLOAT_EQ(view.colour.y, 1.0f * (1 - a) + 0.4f * a);
    EXPECT_FLOAT_EQ(view.fogEnd, 2.0f * (1 - a) + 50.0f * a);
    EXPECT_FLOAT_EQ(view.fogOpacity, 0.5f * a);

    // Without a definition nothing moves; with no fog nothing is applied.
    WarpFlash idle(&state_);
    idle.Update(1.0);
    EXPECT_EQ(idle.elapsed, 0.0f);
    SceneLight untouched = view;
    idle.ApplyToLight(untouched);
    EXPECT_EQ(untouched.fogEnd, view.fogEnd);
}

TEST_F(WarpFlashTest, WarpEndSeesTheDurationOnlyForThePlayer) {
    script::ScriptContext context;
    script::ScriptModule* module =
        test_support::LoadTestModule(context,
                                     "var seen = -1\nvar runs = 0\n"
                                     "warp_end: { var t = 0 }\n  seen = t\n  runs = runs + 1\n"
                                     "  return\n",
                                     "game.script");
    ASSERT_NE(module, nullptr);
    // Runs the declarations, so that seen is -1 and runs is 0 before the first flash. seen stays
    // -1 if the event never fires.
    module->RunTopLevel();
    scene_.globalModule = module;
    // The order matters, as the script's globals live through both rounds: the round without a
    // player must come first to find runs still at 0.
    for (const bool player : {false, true}) {
        scene_.player = player ? &source_ : nullptr;
        WarpFlash flash(&state_);
        flash.definition = &editor_;
        WarpFlashStart start;
        start.duration = 4.0f;
        flash.Start(&source_, start);
        // Six seconds go well past the 4 s duration, and runs must still be 1, so the event fires
        // once and not on each later step. UpdateLight is never called here, yet the target is
        // cleared: the light turns back after 3 s and is gone at about 5 s.
        for (int i = 0; i < 6 * 32; ++i) flash.Update(1.0 / 32.0);
        EXPECT_EQ(flash.target, nullptr);
        EXPECT_EQ(module->GetGlobalNumber(TextRef("runs")), player ? 1.0f : 0.0f);
        EXPECT_EQ(module->GetGlobalNumber(TextRef("seen")), player ? 4.0f : -1.0f);
    }
    // The module was loaded into the local context, which ends with this test, so the scene must
    // not keep the pointer.
    scene_.globalModule = nullptr;
}

TEST_F(WarpFlashTest, LoadTableMakesTheFlashAndTheSceneEffect) {
    LoadLightTable(state_);
    ASSERT_NE(state_.warpFlash, nullptr);
    EXPECT_EQ(state_.warpFlash->definition, nullptr);  // no "warpFlash\flash"
    EXPECT_EQ(state_.warpFlash->owner, &state_);
    ASSERT_NE(state_.sceneEffect, nullptr);
    // Loading creates the effect but attaches it to nothing; a source comes with StartRage.
    EXPECT_EQ(state_.sceneEffect->source, nullptr);
}

TEST_F(WarpFlashTest, RageWeightsRiseAfterAQuarterSecond) {
    SceneEffect effect(&state_);
    render::Camera eye = EyeLooking({0, 0, 0}, {0, 0, -1}, {0, 1, 0});
    scene_.camera = &eye;
    effect.StartRage(&source_);
    EXPECT_EQ(source_.references, 1);
    ASSERT_NE(effect.block, nullptr);
    ASSERT_EQ(state_.effectBlocks.count, 1);
    EXPECT_EQ(state_.effectBlocks[0], effect.block);
    EXPECT_EQ(effect.block->screenSpace, 1);
    EXPECT_EQ(effect.block->alternativeShader, 1);
    // The weight stands at 1 right after the start and is set to 0 by the first Update.
    EXPECT_EQ(effect.block->bloomWeight, 1.0f);
    EXPECT_EQ(effect.block->explosion, nullptr);  // no "explosion\rage" anywhere
    struct Step {
        double at;
        float bloom;
    };
    double now = 0.0;
    // Nothing for 0.25 s, then a rise over another 0.25 s: at 0.375 s the weight is 0.125 / 0.25 =
    // 0.5, and from 0.5 s on it stays at 1. The explosion weight is half of that throughout.
    for (const Step& s : {Step{0.125, 0.0f}, Step{0.25, 0.0f}, Step{0.375, 0.5f}, Step{0.5, 1.0f},
                          Step{1.0, 1.0f}}) {
        // The table holds absolute times while Update takes the time passed, hence the difference.
        // All are multiples of 1/8 and therefore exact.
        effect.Update(s.at - now);
        now = s.at;
        EXPECT_FLOAT_EQ(effect.block->bloomWeight, s.bloom) << s.at;
        EXPECT_FLOAT_EQ(effect.block->explosionWeight, s.bloom / 2.0f) << s.at;
    }
    // Detaching removes the block from the state's list and returns the reference taken by
    // StartRage.
    effect.Detach();
    EXPECT_EQ(effect.block, nullptr);
    EXPECT_EQ(state_.effectBlocks.count, 0);
    EXPECT_EQ(source_.references, 0);
    // The camera is a local variable, so the scene lets go of it before the test returns.
    scene_.camera = nullptr;
}

// The rage block follows its source's model on screen; an anchor behind
// the camera or nearer than 0.1 in front is pulled out to depth 0.1.
class RageAnchorTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc m;
        m.joints = {{"root", -1, tools::kIdentity, 0}};
        // The model has to be installed under this name before ElementIndex can find it for
        // Create.
        Install({{"raging", m}});
        state_.scene = &scene_;
        model_ = ModelInstance::Create(&scene_, ElementIndex("raging"));
        ASSERT_NE(model_, nullptr);
        source_.scene = &scene_;
        source_.model = model_;
    }
    void TearDown() override {
        // The light state is cleared first, while the scene it points to still has its models; the
        // base fixture's own teardown comes last.
        state_.Clear();
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    test_support::LightSceneFake scene_;
    SceneLightState state_;
    ModelInstance* model_ = nullptr;
    FakeSource source_;
};

TEST_F(RageAnchorTest, BlockFollowsTheModelOnScreen) {
    const render::Camera eye = EyeLooking({0, 0, 0}, {0, 0, -1}, {0, 1, 0});
    scene_.camera = &eye;
    SceneEffect effect(&state_);
    effect.StartRage(&source_);
    struct Case {
        Vector3d at;
        double x, y;  // centred screen position
    };
    // In front: x / |z| / 1.2 and -y / |z| / 0.9; behind and too near: the
    // same at depth 0.1.
    const Case cases[] = {{{2.0, 1.0, -5.0}, 2.0 / 5.0 / 1.2, -1.0 / 5.0 / 0.9},
                          {{2.0, 1.0, 5.0}, 2.0 / 0.1 / 1.2, -1.0 / 0.1 / 0.9},
                          {{0.5, -0.25, -0.05}, 0.5 / 0.1 / 1.2, 0.25 / 0.1 / 0.9}};
    // The camera looks along -Z, so z = -5 is in front and gives about (0.333, -0.222). z = 5 is
    // behind and is taken at depth 0.1, giving about (16.7, -11.1). z = -0.05 is too near and
    // gives about (4.17, 2.78). Screen y points down, hence the changed sign.
    for (const Case& c : cases) {
        Transform3d t;
        t.SetScaledIdentity(1.0);
        t.translation = c.at;
        ASSERT_TRUE(model_->SetTransform(t, false));
        // The model is moved before each Update, so the block has to read the new position every
        // time and not keep the one from StartRage.
        effect.Update(0.1);
        EXPECT_NEAR(effect.block->screenX, c.x, 1e-4) << c.at.z;
        EXPECT_NEAR(effect.block->screenY, c.y, 1e-4) << c.at.z;
    }
    effect.Detach();
    scene_.camera = nullptr;
}
