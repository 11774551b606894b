// The registration of the model script types: the two classes, the three
// tables in order, and what a model or link value counts.
#include <gtest/gtest.h>

#include <string>

#include "model/script/model_script_types.h"
#include "model_script_fixture.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"
#include "script/shells/script_module_registration.h"
#include "script/shells/script_shell.h"

using namespace model;
using test_support::ModelScriptFixture;

namespace {

// Blocks in use in the heaps models, links, scripts and elements allocate
// from.
uint32_t BlocksInUse() {
    uint32_t total = 0;
    for (Mspace* heap : {SharedHeap, LoadHeap, ThreadOwnHeap()}) {
        HeapStats stats{};
        MspaceStats(&stats, heap);
        total += stats.usedBlocks;
    }
    return total;
}

}  // namespace

TEST(ModelTypesRegistration, TablesMeetAtTheirRecordNumbers) {
    InstallModelScriptTypes();
    script::Shell shell;
    RegisterScriptModules(shell);
    SetScriptModuleRegistration(TextRef("RegisterModelTypes"), nullptr);
    const NativeModuleEntry* global = shell.Natives().Entry(0);
    // The core library's 142 records come first; the model step follows the
    // steps before it, which register nothing here.
    constexpr int32_t kFirst = 142;
    ASSERT_EQ(global->records.count, kFirst + 87);
    const struct {
        int32_t index;
        const char* name;
        int32_t kind;
    } kBoundaries[] = {
        {0, "Scene", kNativeKindPlain},
        {36, "EmitMark", kNativeKindPlain},
        {37, "LinkSource", kNativeKindConstructor},
        {65, "q_rotation", kNativeKindWrite},
        {66, "PlayAdvance", kNativeKindPlain},
        {86, "ActivatePhysics", kNativeKindPlain},
    };
    for (const auto& boundary : kBoundaries) {
        const NativeFunctionRecord& record = global->records[kFirst + boundary.index];
        EXPECT_STREQ(record.name, boundary.name) << boundary.index;
        EXPECT_EQ(record.kind, boundary.kind) << boundary.index;
    }
    EXPECT_EQ(kModelFunctionCount + kLinkFunctionCount + kPlaybackFunctionCount, 87);
    // Every record is implemented.
    for (int32_t i = kFirst; i < global->records.count; ++i)
        EXPECT_NE(global->records[i].function, nullptr) << global->records[i].name;
    // The classes are the model library's, counting their objects.
    const ScriptObjectClass* model = ScriptObjectClass::Get(kScriptModelType);
    const ScriptObjectClass* link = ScriptObjectClass::Get(kScriptLinkType);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(model->name, "model");
    EXPECT_STREQ(link->name, "link");
    EXPECT_NE(model->addReference, nullptr);
    EXPECT_NE(link->release, nullptr);
    EXPECT_EQ(link->print, nullptr);
    ClearScriptObjectClasses();
}

// A model value counts the instance twice over and prints its type's
// catalog name; a link value counts the link, which goes with its last
// count.
TEST_F(ModelScriptFixture, ValuesCountWhatTheyHold) {
    ModelInstance* crate = MakeModel("crate");
    ASSERT_NE(crate, nullptr);
    const int32_t references = crate->references;
    const int32_t scriptReferences = crate->scriptReferences;
    ScriptModule* module =
        Run("var m = Model(\"crate\")\n"
            "var l = LinkSource((1, 2, 3))\nvar l2 = l\nLinkSource((4, 5, 6))\n");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    ModelInstance* m = GlobalModel(module, "m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->references, 1);
    EXPECT_EQ(m->scriptReferences, 1);
    ScriptValue value;
    value.SetObject(kScriptModelType, m);
    EXPECT_EQ(std::string(ScriptValue::DumpText(value).Data()), "model \"crate\"");
    value.Clear();
    ObjectLink* link = GlobalLink(module, "l");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->references, 2);
    EXPECT_EQ(link->parent.translation.y, 2.0);

    // The script's counts go with its module.
    context_.reset();
    EXPECT_EQ(m->references, 0);
    EXPECT_EQ(m->scriptReferences, 0);
    EXPECT_EQ(crate->references, references);
    EXPECT_EQ(crate->scriptReferences, scriptReferences);
}

// Scripts that keep models, links and state values across frames, models
// cleared and removed at the ends of frames, and the scene's teardown with
// the scripts still holding some: afterwards every model, link and value
// node is gone (the heaps hold what they held before). The models have no
// attachment slots: a slot model outlives the scene's teardown.
TEST_F(ModelScriptFixture, FramesRemovalAndTeardownLeaveNothingBehind) {
    const char* source =
        "var kept = Model(\"lamp\")\nvar old = 0\nvar pair = 0\nvar source = 0\n"
        "frame:\n"
        "  var m = Model(\"chain\")\n"
        "  m.Position = (1, 0, 0)\n"
        "  var l = LinkSource(m, \"tip\")\n"
        "  m.InsertLink(\"upper\", LinkSource((0, 1, 0)))\n"
        "  m.State = {l, LinkSource((1, 2, 3)), kept}\n"
        "  pair = m.State\n"
        "  source = LinkSource(kept, \"root\")\n"
        "  kept.Clear()\n"
        "  old = kept\n"
        "  kept = m\n"
        "  var n = Model(\"lamp\")\n"
        "  var s = n.SplitModel(\"shade\")\n"
        "  return\n";
    const auto frames = [&](int count) {
        context_ = std::make_unique<ScriptContext>();
        ScriptModule* module = Run(source);
        ASSERT_NE(module, nullptr);
        for (int frame = 0; frame < count; ++frame) {
            ProgramInstance* program = module->StartProgram(TextRef("frame"));
            ASSERT_NE(program, nullptr);
            program->Resume();
            // The end of the frame: pending removals, then the removed
            // models deleted (those still held wait for their release).
            for (ModelInstance* m : scene_.Models())
                if (m != nullptr) m->ApplyPendingFlags();
            for (ModelInstance* m : scene_.Removed()) {
                scene_.removed.Unlink(m->removal);
                ModelInstance::Destroy(m);
            }
        }
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
        scene_.DestroyModels();
        scene_.models.Compact();
        context_.reset();
    };
    // A first run makes what the catalog and the script library keep.
    frames(1);
    // The teardown logs the models the scripts still held; the recorder's
    // lines are not what is measured.
    const auto blocks = [&] {
        log_.lines.clear();
        log_.lines.shrink_to_fit();
        return BlocksInUse();
    };
    const uint32_t before = blocks();
    frames(5);
    EXPECT_EQ(scene_.models.count, 0);
    EXPECT_EQ(blocks(), before);
}
