// The registration of the model script types: the two classes, the three
// tables in order, and what a model or link value counts.
#include <gtest/gtest.h>

#include <string>

#include "model/script/model_script_types.h"
#include "model_script_fixture.h"
#include "script/shells/script_module_registration.h"
#include "script/shells/script_shell.h"

using namespace model;
using test_support::ModelScriptFixture;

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
