// The effect script type: effects made from images and flare definitions,
// their parameters and look flags, playing and stopping, inserted into
// models, and what scripts holding them across frames leave behind.
#include <gtest/gtest.h>

#include <string>

#include "../model/script/model_script_fixture.h"
#include "effects/editors/effect_editor_registry.h"
#include "effects/editors/effect_editors.h"
#include "effects/lights/light_flare.h"
#include "effects/model_effect.h"
#include "effects/script_effect.h"
#include "model/render/model_effect.h"

using test_support::ModelScriptFixture;
using test_support::ScriptCase;

namespace {

// Extends the model script fixture with the effect functions and a registry of effect editors, so
// scripts run by the tests can create image effects and flares.
class ScriptEffectTest : public ModelScriptFixture {
protected:
    void SetUp() override {
        ModelScriptFixture::SetUp();
        effects::RegisterEffectClass();
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), effects::kScriptEffectFunctions,
                                             effects::kScriptEffectFunctionCount));
        effects::RegisterEffectEditors(registry_);
        // The scene's own flare "glint" (kind 3 is the flare).
        auto* flare = static_cast<effects::FlareEditor*>(registry_.handlers[3]->Create());
        flare->name = String::FromCString("glint");
        scene_.effectEditors = &registry_;
    }
    void TearDown() override {
        // The base teardown runs while the scene still points at the registry; the pointer is
        // cleared only afterwards.
        ModelScriptFixture::TearDown();
        scene_.effectEditors = nullptr;
    }
    // Gives null both for a missing variable and for one of another type. The type is checked
    // before the cast because the node's object is untyped.
    static effects::ModelEffect* GlobalEffect(ScriptModule* module, const char* name) {
        const ScriptValueNode* node = Global(module, name);
        return node != nullptr && node->type == effects::kScriptEffectType
                   ? static_cast<effects::ModelEffect*>(node->object)
                   : nullptr;
    }

    effects::EffectEditorRegistry registry_;
};

}  // namespace

TEST_F(ScriptEffectTest, EffectsAreMadeSetAndPlayed) {
    // Each case is a title, a script, the errors it must log and a check on the finished module.
    // The checks capture by reference, which is fine because RunCases calls them before this
    // function returns.
    const std::vector<ScriptCase> cases = {
        {"an image effect with its parameters",
         "var e = ImageEffect(\"spark\")\ne.d = 2\ne.r = 0.5\ne.delay = 0.25\n",
         {},
         [&](ScriptModule* m) {
             effects::ModelEffect* e = GlobalEffect(m, "e");
             ASSERT_NE(e, nullptr);
             // The script's variable is the only holder.
             EXPECT_EQ(e->references, 1);
             EXPECT_EQ(e->d, 2.0f);
             EXPECT_EQ(e->r, 0.5f);
             EXPECT_EQ(e->delay, 0.25f);
             EXPECT_EQ(e->image, nullptr);
             // Not playing yet: its clock stands at the stopped time.
             EXPECT_EQ(e->time, effects::kEffectTimeStopped);
             // An effect that was never played has the stopped time but not the stopped flag; the
             // flag appears only after Stop, as the case below shows.
             EXPECT_EQ(e->flags, 0u);
         }},
        {"the flag natives only set",
         "var e = ImageEffect(\"spark\")\ne.Edge()\ne.Ray()\ne.Flash()\ne.Trace()\ne.Flare()\n"
         "e.Edge()\n",
         {},
         [&](ScriptModule* m) {
             effects::ModelEffect* e = GlobalEffect(m, "e");
             ASSERT_NE(e, nullptr);
             // Five natives, five bits: 0x1F00 is bits 8 to 12. Edge is called twice, so if the
             // natives toggled their bits instead of setting them, one would be missing.
             EXPECT_EQ(e->flags, 0x1F00u);
         }},
        {"played, then stopped",
         "var e = ImageEffect(\"spark\")\ne.Play()\ne.Stop()\n",
         {},
         [&](ScriptModule* m) {
             effects::ModelEffect* e = GlobalEffect(m, "e");
             ASSERT_NE(e, nullptr);
             // Stop puts the clock back to the same value as before the first Play, so the flag is
             // what tells a stopped effect from an unplayed one.
             EXPECT_EQ(e->time, effects::kEffectTimeStopped);
             EXPECT_NE(e->flags & effects::kEffectStopped, 0u);
         }},
        {"a flare of the scene's editors",
         "var f = FlareEffect(\"glint\")\n",
         {},
         [&](ScriptModule* m) {
             effects::ModelEffect* f = GlobalEffect(m, "f");
             ASSERT_NE(f, nullptr);
             EXPECT_NE(f->flags & effects::kEffectFlare, 0u);
             ASSERT_NE(f->data, nullptr);
             // The effect points at the scene's own editor object, not at a copy of it.
             EXPECT_EQ(f->data->definition, registry_.handlers[3]->instances[0]);
         }},
        {"a missing flare",
         "var f = FlareEffect(\"glow\")\n",
         {"missing: glow"},
         [&](ScriptModule* m) { EXPECT_EQ(Global(m, "f")->type, kScriptEmpty); }},
    };
    RunCases(cases);
}

TEST_F(ScriptEffectTest, StopThenPlayRestartsFromZero) {
    // The main run ends before the label: the clock is still stopped afterwards, so the Play under
    // "again" has not been executed yet and can be started separately.
    ScriptModule* module =
        Run("var e = ImageEffect(\"spark\")\ne.Stop()\nagain:\n  e.Play()\n  return\n");
    ASSERT_NE(module, nullptr);
    effects::ModelEffect* e = GlobalEffect(module, "e");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->time, effects::kEffectTimeStopped);
    // Starting the program only yields an instance; Resume is what runs its body up to the return.
    ProgramInstance* again = module->StartProgram(TextRef("again"));
    ASSERT_NE(again, nullptr);
    again->Resume();
    // Play after Stop begins at exactly 0 and clears the stopped flag, so an effect can be reused
    // without being made anew.
    EXPECT_EQ(e->time, 0.0);
    EXPECT_EQ(e->flags & effects::kEffectStopped, 0u);
}

// Effects inserted into models at a link or at the model; the models and
// the scripts hold them across frames, and removal and teardown leave
// nothing behind.
TEST_F(ScriptEffectTest, InsertedEffectsAreCountedByTheirModels) {
    ModelInstance* crate = MakeModel("crate");
    ASSERT_NE(crate, nullptr);
    // The same effect is inserted twice, first at the model itself and then at a link with the
    // offset (1, 2, 3).
    ScriptModule* module =
        Run("var m = Model(\"crate\")\nvar e = ImageEffect(\"spark\")\n"
            "InsertEffect(m, e)\nInsertEffect(m, e, LinkSource((1, 2, 3)))\n");
    ASSERT_NE(module, nullptr);
    // The streamed message is evaluated only when the expectation fails, so the first error is not
    // indexed while the list is empty.
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    ModelInstance* m = GlobalModel(module, "m");
    effects::ModelEffect* e = GlobalEffect(module, "e");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(m->effects.count, 2);
    // The two entries are separate records: one has no link while the other carries its own.
    EXPECT_EQ(m->effects[0]->link, nullptr);
    ASSERT_NE(m->effects[1]->link, nullptr);
    // The middle component of (1, 2, 3), which shows that the link's offset arrived in its parent
    // transform.
    EXPECT_EQ(m->effects[1]->link->parent.translation.y, 2.0);
    // One reference from the script's variable and one from each of the two insertions.
    EXPECT_EQ(e->references, 3);
}
