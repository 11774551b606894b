// The third table: clips, actions, fragment dynamics, render parts, scene
// lights, mesh effects and materials, the render state and physics.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "model/skeleton/joint_sampler.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "model_script_fixture.h"
#include "render/model_part.h"

using namespace model;
using test_support::FakeAction;
using test_support::ModelScriptFixture;
using test_support::ScriptCase;

namespace {

// Writes down the clips it is asked to play and the time it is advanced by.
class RecordingEvaluator : public SkeletonEvaluator {
public:
    // Returning the address of a member gives the caller a sampler that is not null, so play
    // requests go on without real clip data. The second argument is left out of the record.
    JointSampler* PlayClip(int clip, double) override {
        calls.push_back("play " + std::to_string(clip));
        return &sampler;
    }
    void AdvanceTime(double time, double speed) override {
        // The %g format drops trailing zeros, so advancing by 0.25 at speed 1.0 is written as
        // "time 0.25 1"; the expected strings rely on that form.
        char text[64];
        snprintf(text, sizeof(text), "time %g %g", time, speed);
        calls.push_back(text);
    }

    // RunCases clears the host's calls and the reported errors before each case but not this list,
    // so entries pile up for as long as the evaluator lives.
    std::vector<std::string> calls;
    // One sampler serves every clip, and it lives only as long as this evaluator.
    JointSampler sampler;
};

}  // namespace

class PlaybackNativesTest : public ModelScriptFixture {
protected:
    // A placed crate named "dancer" whose skeleton records what it is asked.
    ModelInstance* MakeDancer(RecordingEvaluator** out) {
        // On failure the result is null and the out pointer stays unwritten, so callers start it
        // at null and check the model first.
        ModelInstance* m = MakeModel("crate");
        if (m == nullptr) return nullptr;
        auto* recorder = new RecordingEvaluator;
        recorder->SetSkeleton(m->Skeleton());
        // The model's hold on its old evaluator is given up before the pointer is overwritten, as
        // nothing else here could release it afterwards. The model then keeps the recorder, and
        // the caller's pointer is only borrowed.
        m->evaluator->Release();
        m->evaluator = recorder;
        // The scripts reach this instance through GetModel("dancer"), which needs the id set
        // before they run.
        m->id = String::FromCString("dancer");
        *out = recorder;
        return m;
    }
};

TEST_F(PlaybackNativesTest, ClipsAndActions) {
    // One dancer serves all the cases below, so clip and action state carries over from one to the
    // next. The advancing case has to come first, while no clip has been played.
    RecordingEvaluator* skeleton = nullptr;
    ModelInstance* dancer = MakeDancer(&skeleton);
    ASSERT_NE(dancer, nullptr);
    const std::vector<ScriptCase> cases = {
        {"advancing does nothing until a clip plays; clips by name",
         "var d = GetModel(\"dancer\")\nd.PlayAdvance(0.5)\nd.PlaySkeleton(\"rest\")\n"
         "d.PlayAdvance(0.25)\nd.PlaySkeleton(\"dance\")\n",
         {"missing: dance"},
         [&](ScriptModule*) {
             // "rest" is the second clip of the crate, hence 1. The advance by 0.5 came before any
             // clip and leaves no entry, and neither does the unknown "dance".
             EXPECT_EQ(skeleton->calls, (std::vector<std::string>{"play 1", "time 0.25 1"}));
             EXPECT_NE(dancer->flags & kModelPlaysClip, 0u);
         }},
        {"actions by name select their section; a restored one carries the first flag",
         "var d = GetModel(\"dancer\")\nvar a = d.PlayAction(\"shut\")\nvar b = d.Action()\n"
         "var r = d.RestoreAction(\"open\")\nvar flag = 0\nvar c = d.CreateAction()\n"
         "var t = d.ActionDuration(\"shut\")\nvar x = 1\nx = d.PlayAction(\"fly\")\n"
         "d.RestoreAction(\"fly\")\nd.ActionDuration(\"fly\")\n",
         {"missing: fly", "missing: fly", "missing: fly"},
         [&](ScriptModule* module) {
             // "shut" is action 1 and "open" is action 0. CreateAction and the unknown names
             // select no section.
             EXPECT_EQ(host_.calls, (std::vector<std::string>{"section 1", "section 0"}));
             ASSERT_NE(dancer->action, nullptr);
             // All four values must hold the one action the dancer has now, so playing, restoring
             // and creating reuse the object instead of replacing it.
             for (const char* name : {"a", "b", "r", "c"}) {
                 EXPECT_EQ(Global(module, name)->type, kScriptActionType) << name;
                 EXPECT_EQ(Global(module, name)->object, dancer->action) << name;
             }
             EXPECT_EQ(dancer->action->modeFlags[0], 0);  // CreateAction's, last
             EXPECT_EQ(module->GetGlobalNumber(TextRef("t")), 2.5f);
             // x held 1 beforehand, so an empty value shows that the failed PlayAction returned
             // empty and the assignment still took place.
             EXPECT_EQ(Global(module, "x")->type, kScriptEmpty);
         }},
        {"the first mode flag of a restored action",
         "var d = GetModel(\"dancer\")\nd.RestoreAction(\"shut\")\n",
         {},
         [&](ScriptModule*) {
             // Nothing follows RestoreAction in this script, so its flag is still set here, unlike
             // in the case before.
             EXPECT_EQ(dancer->action->modeFlags[0], 1);
             EXPECT_EQ(dancer->action->modeFlags[1], 0);
         }},
        {"fragment dynamics start with a clip of the model",
         "var d = GetModel(\"dancer\")\nd.PlayFragmentDynamics(\"swing\")\n"
         "d.PlayFragmentDynamics(\"shatter\")\n",
         {"missing: shatter"},
         [&](ScriptModule*) { EXPECT_EQ(host_.calls, std::vector<std::string>{"fragments 0"}); }},
    };
    RunCases(cases);
}

TEST_F(PlaybackNativesTest, EffectsLightsAndMaterials) {
    // The host returns these codes by light name; a name not in the map, such as "attic", gives
    // kNoLight.
    host_.lights = {{"porch", ModelScriptHost::kLightSet},
                    {"dark", ModelScriptHost::kLightWithoutObject}};
    const std::vector<ScriptCase> cases = {
        {"render parts of the effects by name; the flagged forms report nothing",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nm.PlayParticle(\"smoke\")\n"
         "m.PlayParticle(\"fog\")\nm.PlayParticle_begin(\"sparks\")\nm.PlayParticle_end(\"smoke\")"
         "\n"
         "m.PlayParticle_end(\"fog\")\n",
         {"missing: fog"},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             // "smoke" is effect 1 and "sparks" effect 0. The end form finds the entry "smoke"
             // already has, so three successful calls leave two entries, in the order they were
             // first played.
             ASSERT_EQ(m->renderParts.count, 2);
             EXPECT_EQ(m->renderParts[0]->index, 1);  // taken again by the end form
             EXPECT_EQ(m->renderParts[1]->index, 0);
             EXPECT_EQ(m->renderParts[0]->repeats, 0);
         }},
        {"clearing the render parts",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nm.PlayParticle(\"smoke\")\n"
         "m.ClearParticles()\n",
         {},
         [&](ScriptModule* module) { EXPECT_EQ(GlobalModel(module, "m")->renderParts.count, 0); }},
        {"scene lights by name",
         "LightVisible(\"porch\", 0)\nLightVisible(\"dark\", 1)\nLightVisible(\"attic\", 1)\n",
         {"missing light: attic"},
         [&](ScriptModule*) {
             // A light without an object still counts as found and reports no error. The host
             // returns before recording "attic".
             EXPECT_EQ(host_.calls, (std::vector<std::string>{"light porch 0", "light dark 1"}));
         }},
        {"mesh effects and materials must exist",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nm.PlayMeshEffect(\"metal\", \"glow\")\n"
         "m.PlayMeshEffect(\"glass\", \"glow\")\nm.PlayMeshEffect(\"wood\", \"glow\")\n"
         "m.PlayMeshEffect(\"shine\")\nm.ShowMtl(\"glass\", 0)\nm.ShowMtl(\"wood\", 0)\n"
         "m.SetMtlColor(\"metal\", (1, 0.5, 0.25))\nm.SetMtlColor(\"wood\", (1, 1, 1))\n",
         {"missing: glow", "missing: wood", "missing: shine", "missing: wood", "missing: wood"},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             // "glow" exists but not on "glass", so that error names the effect; with "wood" the
             // material is what fails, and the error names it instead.
             ASSERT_GE(m->materialStates.count, 1);
             EXPECT_EQ(m->materialStates[0].active, 1);
             EXPECT_EQ(m->block->materials[1].flags, kMaterialHidden);
             // 0.5 and 0.25 are exact in binary floating point, so plain equality holds.
             EXPECT_EQ(m->block->materials[0].colour[1], 0.5f);
             EXPECT_EQ(m->block->materials[0].colour[2], 0.25f);
         }},
        {"the render state: opacity and glow, and the glow's removal",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nm.PhantomDisplay = 0.5\n"
         "var n = Model(\"crate\")\nn.Position = (0, 0, 0)\nn.GlowControl = 0.25\n"
         "n.ActivatePhysics()\n",
         {},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             // A failed ASSERT leaves only this lambda, and RunCases goes on with the next case.
             ASSERT_NE(m->renderState, nullptr);
             EXPECT_NE(m->renderState->flags & render::kDrawTranslucent, 0u);
             ModelInstance* n = GlobalModel(module, "n");
             ASSERT_NE(n->renderState, nullptr);
             // The whole flag word is compared, so glow alone must not turn on translucency as
             // PhantomDisplay does.
             EXPECT_EQ(n->renderState->flags, render::kDrawTint);
             EXPECT_EQ(n->renderState->tint, 0.25f);
             // The remove form, as a property removal calls it.
             ScriptValue argument;
             argument.SetObject(kScriptModelType, n);
             NativeCall call;
             // The mask picks the remove record among those registered under the same name.
             // FindFunction leaves its result in call.record, which has to be checked before the
             // call goes through it.
             call.lookupMask = kNativeLookupRemove;
             call.arguments = &argument;
             call.argumentCount = 1;
             table_.FindFunction(call, TextRef("GlowControl"));
             ASSERT_NE(call.record, nullptr);
             call.record->function(&call);
             EXPECT_EQ(n->renderState->flags, 0u);
             // The value counts the model while it holds it, so it is emptied once the native has
             // returned.
             argument.Clear();
             // Without bodies physics stays off.
             EXPECT_EQ(n->flags & kModelPhysicsActive, 0u);
         }},
    };
    RunCases(cases);
}
