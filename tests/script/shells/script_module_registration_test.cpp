#include "script/shells/script_module_registration.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "script/library/builtin_functions.h"
#include "script/shells/script_shell.h"
#include "script/vm/native_function.h"
#include "script/vm/script_object_class.h"

using namespace script;

namespace {

std::vector<std::string> g_calls;

void FakeSoundStep(script::Shell& shell) {
    g_calls.push_back("sound");
    static const NativeFunctionRecord kPlay = {nullptr, 'p', "playSound", {}};
    shell.RegisterFunctions(TextRef(""), &kPlay, 1);
}

void FakeServiceStep(script::Shell& shell) {
    g_calls.push_back("services");
    shell.RegisterFunctions(TextRef("server"), nullptr, 0);
}

class RegistrationTest : public testing::Test {
protected:
    void TearDown() override {
        SetScriptModuleRegistration(TextRef("RegisterSoundScript"), nullptr);
        SetScriptModuleRegistration(TextRef("RegisterServiceModules"), nullptr);
        ClearScriptObjectClasses();
        g_calls.clear();
    }
};

}  // namespace

TEST_F(RegistrationTest, StepsKeepTheirCountsCodesAndModuleNames) {
    int32_t total = 0;
    int32_t core = 0;
    std::set<int32_t> codes;
    for (int32_t i = 0; i < kScriptModuleStepCount; ++i) {
        const ScriptModuleStep& step = ScriptModuleStepAt(i);
        for (int32_t t = 0; t < step.tableCount; ++t) {
            total += step.tables[t].count;
            if (i < kCoreLibrarySteps) core += step.tables[t].count;
        }
        for (int32_t c = 0; c < step.classCount; ++c) {
            EXPECT_EQ(step.classes[c].typeCode % kScriptClassStep, 0);
            EXPECT_TRUE(codes.insert(step.classes[c].typeCode).second) << step.classes[c].name;
        }
        EXPECT_EQ(FindScriptModuleStep(TextRef(step.name)), i);
    }
    EXPECT_EQ(total, kScriptModuleRecordTotal);
    EXPECT_EQ(core, kCoreLibraryRecordTotal);
    EXPECT_EQ(ScriptModuleStepAt(11).tables[0].module, std::string("random"));
    // The core library cannot be replaced from outside.
    EXPECT_FALSE(SetScriptModuleRegistration(TextRef("RegisterCoreFunctions"), &FakeSoundStep));
    EXPECT_FALSE(SetScriptModuleRegistration(TextRef("RegisterNothing"), &FakeSoundStep));
}

TEST_F(RegistrationTest, EveryStepRegistersInOrderIntoTheShell) {
    ASSERT_TRUE(SetScriptModuleRegistration(TextRef("RegisterServiceModules"), &FakeServiceStep));
    ASSERT_TRUE(SetScriptModuleRegistration(TextRef("RegisterSoundScript"), &FakeSoundStep));
    script::Shell shell;
    RegisterScriptModules(shell);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"sound", "services"}));

    // The named modules in step order: "random" first; the service step,
    // installed, made only its "server"; then "location" and "digger".
    std::vector<std::string> modules;
    for (int32_t i = 1; i < shell.Natives().Count(); ++i)
        modules.emplace_back(shell.Natives().Entry(i)->name.Data());
    EXPECT_EQ(modules, (std::vector<std::string>{"random", "server", "location", "digger"}));
    // The installed sound step's record follows the core library.
    const NativeModuleEntry* global = shell.Natives().Entry(0);
    ASSERT_GT(global->records.count, 0);
    EXPECT_STREQ(global->records[global->records.count - 1].name, "playSound");

    // Classes of every step are known by code and name before any module
    // loads; the core ones are the script language's own.
    ASSERT_NE(ScriptObjectClass::Get(0xE0000), nullptr);
    EXPECT_STREQ(ScriptObjectClass::Get(0xE0000)->name, "objectSymbol");
    EXPECT_STREQ(ScriptObjectClass::Get(0x240000)->name, "randomGenerator");
    EXPECT_STREQ(ScriptObjectClass::Get(0x30000)->name, "slice");
    // The installed sound step registers its own classes: none here.
    EXPECT_EQ(ScriptObjectClass::Get(0x190000), nullptr);
}

// The core library's families register in one fixed order: the debug table,
// the main table and the table functions, 142 records in all.
TEST(CoreLibraryOrder, FamiliesMeetAtTheirRecordNumbers) {
    NativeModuleTable table;
    RegisterBuiltinFunctions(table);
    ASSERT_EQ(table.Count(), 1);
    const NativeModuleEntry* global = table.Entry(0);
    ASSERT_EQ(global->records.count, 142);
    const struct {
        int32_t index;
        const char* name;
    } kBoundaries[] = {
        {0, "debug_fn"},       {9, "PerfcounterDeltaMS"},
        {10, "is_empty"},      {75, "Dec"},
        {76, "CreateEvent"},   {79, "discard"},
        {80, "compareEqual"},  {99, "sort"},
        {100, "Vector"},       {121, "mul"},
        {122, "findProgram"},  {126, "publicVar"},
        {127, "createSlice"},  {131, "timeDelta"},
        {132, "elementCount"}, {141, "copy"},
    };
    for (const auto& boundary : kBoundaries)
        EXPECT_STREQ(global->records[boundary.index].name, boundary.name) << boundary.index;
}
