/*
 * Compiles short scripts, runs them and checks how their calls, property reads and property writes
 * reach C++ functions registered in a NativeModuleTable. Load turns source text into a module and
 * may import the "gates" functions into it; RunTopLevel then runs it while the installed hooks
 * collect error texts. The native functions leave their traces in file-level variables, which the
 * tests read after the run together with the script's own globals. The hooks must be installed
 * before a script runs and are taken out again in TearDown.
 */
#include "script/vm/native_call_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "support/script_compile.h"
#include "support/script_report_recorder.h"
#include "support/text_string.h"

using namespace script;

namespace {

// Serves both as the type of a Gate value and as the parameter mask that admits one.
constexpr int32_t kGateType = 0x70000;
// The class has a type and a name but no callbacks. The name is what error texts print for such a
// value, as in "Gate.Twice = num".
const ScriptObjectClass kGateClass{kGateType, "Gate",  nullptr, nullptr, nullptr,
                                   nullptr,   nullptr, nullptr, nullptr};

struct Gate {
    float speed = 3.0f;
};

Gate g_gate;
std::vector<std::string> g_calls;
// The instance that called Hold, so that a test can finish the call after RunTopLevel has
// returned. Null means Hold has not run in this test.
ProgramInstance* g_held = nullptr;
// The caller's flags as they stood during the latest call of Twice; they are copied there because
// the test reads them after the call is over.
uint32_t g_flagsInside = 0;

using test_support::Str;

// Also registered in "gates" under the name "Triple", so triple(1) gives 2: the result shows which
// function ran, whatever the name says.
int32_t Twice(NativeCall* call) {
    g_flagsInside = call->caller->flags;
    call->result->SetNumber(call->arguments[0].number * 2.0f);
    return 0;
}
// Logs the name as the script spelled it, which shows that the lookup ignores case without
// changing call->name.
int32_t LengthOfStr(NativeCall* call) {
    g_calls.push_back("str " + Str(call->name));
    call->result->SetNumber(float(call->arguments[0].text.Length()));
    return 0;
}
// Gives a fixed 100 instead of a length, so the number alone tells that the wide overload was
// chosen.
int32_t LengthOfWStr(NativeCall* call) {
    g_calls.push_back("wstr " + Str(call->name));
    call->result->SetNumber(100.0f);
    return 0;
}
int32_t MakeWide(NativeCall* call) {
    call->result->SetWString(WTextRef(u"wide"));
    return 0;
}
// Starts at -2 to tell "StartNamed never ran" from -1, which means the name was looked up and no
// program was found.
int32_t g_program = -2;
// Takes argument 0 as a program name and looks it up in the calling script's own module. An empty
// reference means no such program.
int32_t StartNamed(NativeCall* call) {
    ScriptHandlerRef reference;
    call->TakeProgramByName(0, call->caller->module, reference);
    g_program = reference.IsEmpty() ? -1 : reference.programIndex;
    return 0;
}
// Hands out a pointer to the one g_gate, so a property write in a script can be checked in g_gate
// afterwards.
int32_t GetGate(NativeCall* call) {
    call->result->SetObject(kGateType, &g_gate);
    return 0;
}
// The cast relies on the kGateType mask in the record, which keeps values of other types out of
// argument 0.
int32_t ReadSpeed(NativeCall* call) {
    auto* gate = static_cast<Gate*>(call->arguments[0].object);
    call->result->SetNumber(gate->speed);
    return 0;
}
// For a property write the object is argument 0 and the new value argument 1. There is no result
// slot, so a setter must not touch call->result.
int32_t WriteSpeed(NativeCall* call) {
    EXPECT_EQ(call->result, nullptr);
    static_cast<Gate*>(call->arguments[0].object)->speed = call->arguments[1].number;
    return 0;
}
std::vector<std::string> g_written;
// A setter that takes any value: keeps the text of what it was given.
int32_t WriteItems(NativeCall* call) {
    g_written.push_back(Str(ScriptValue::DumpText(call->arguments[1]).View()));
    return 0;
}
int32_t Pair(NativeCall* call) {
    call->MakeResultArray(2);
    return 0;
}
// Sets the wait flag on the caller and leaves the result unset. The script stops at this call
// until the host supplies a result and resumes it.
int32_t Hold(NativeCall* call) {
    g_held = call->caller;
    call->caller->flags |= kInstanceFunctionWait;
    return 0;
}

// Registered under the empty module name, which makes these callable without an import. The two
// "Length" rows differ only in string kind, and "Later" has a null function: it is declared, so
// the lookup finds it, but it cannot be run.
const NativeFunctionRecord kGlobal[] = {
    {Twice, 0, "Twice", {kScriptNumber}},
    {LengthOfStr, 0, "Length", {kScriptString}},
    {LengthOfWStr, 0, "Length", {kScriptWString}},
    {GetGate, 'c', "GetGate", {}},
    {Pair, 0, "Pair", {}},
    {MakeWide, 0, "Wide", {}},
    {StartNamed, 0, "StartNamed", {kScriptString}},
    {Hold, 'h', "Hold", {kArgAny}},
    {nullptr, 0, "Later", {kArgAny | kArgOptional}},
};
// The two "speed" rows share a name and are told apart by kind: 0 serves the read, 'w' the write.
const NativeFunctionRecord kGates[] = {
    {ReadSpeed, 0, "speed", {kGateType}},
    {WriteSpeed, 'w', "speed", {kGateType, kScriptNumber}},
    {Twice, 0, "Triple", {kScriptNumber}},
    {WriteItems, 'w', "items", {kGateType, kArgAny}},
};
// Getters that make arrays, under a long and a one-letter name.
const NativeFunctionRecord kGateArrays[] = {
    {Pair, 0, "pair", {kGateType}},
    {Pair, 0, "p", {kGateType}},
};

class NativeCallHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterCoreScriptClasses();
        // Program values print with their module and program names, as in
        // the engine (the services are the process's, whichever test ran
        // first).
        InstallModuleServices();
        RegisterScriptObjectClass(&kGateClass);
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), kGlobal, std::size(kGlobal)));
        ASSERT_TRUE(table_.RegisterFunctions(TextRef("gates"), kGates, std::size(kGates)));
        // A second registration under "gates" adds to the functions already there.
        ASSERT_TRUE(
            table_.RegisterFunctions(TextRef("gates"), kGateArrays, std::size(kGateArrays)));
        InstallScriptRunHooks(&hooks_);
        g_calls.clear();
        g_written.clear();
        g_held = nullptr;
        g_gate.speed = 3.0f;
    }
    // The hooks object is a member of the fixture, so it must be uninstalled before the fixture
    // goes.
    void TearDown() override { InstallScriptRunHooks(nullptr); }

    // With withGates false the "gates" functions stay registered in the table but are not imported
    // into the module.
    ScriptModule* Load(const std::string& source, bool withGates = true) {
        ScriptModule* module = test_support::LoadTestModule(context_, source, "natives.script", 0);
        if (module != nullptr && withGates) {
            module->nativeModules.Add(table_.FindNativeModule(TextRef("gates")));
        }
        return module;
    }

    NativeModuleTable table_;
    // Built from table_, so it has to be declared after it.
    test_support::RecordingHooks<> hooks_{table_};
    ScriptContext context_;
};

TEST_F(NativeCallHooksTest, ScriptsCallNativesByNameInAnyCaseAndByArgumentKind) {
    ScriptModule* module = Load(
        "var a = 0\nvar b = 0\nvar c = 0\nvar d = 0\n"
        "a = twice(4)\nb = LENGTH(\"abcd\")\nc = Length(Wide())\nd = triple(1)\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("a")), 8.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("b")), 4.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("c")), 100.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("d")), 2.0f);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"str LENGTH", "wstr Length"}));
    // The flag is seen from inside Twice, which proves it is set while a native runs.
    EXPECT_NE(g_flagsInside & kInstanceInNative, 0u);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(NativeCallHooksTest, MissingAndUnimplementedNativesReportAndLeaveTheResultEmpty) {
    // The variables start at 5 so that the 0 read back later shows the failed call overwrote them
    // with an empty result.
    ScriptModule* module = Load(
        "var a = 5\nvar b = 5\nvar c = 5\n"
        "a = Nowhere(1, \"x\")\nb = Later()\nc = Twice(\"x\")\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_EQ(hooks_.errors, (std::vector<std::string>{"Function not found: Nowhere(num, str)",
                                                       "Function not implemented: Later()",
                                                       "Function not found: Twice(str)"}));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("a")), 0.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("c")), 0.0f);
}

TEST_F(NativeCallHooksTest, PropertiesReadAndWriteThroughNatives) {
    // s is read before the write, so it keeps 3 while g_gate ends at 9. Twice does exist as a
    // global function, but not as a setter, so assigning g.Twice is reported as not found.
    ScriptModule* module = Load(
        "var g = 0\nvar s = 0\ng = GetGate()\ns = g.speed\ng.speed = 9\n"
        "g.Twice = 1\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("s")), 3.0f);
    EXPECT_EQ(g_gate.speed, 9.0f);
    EXPECT_EQ(hooks_.errors, (std::vector<std::string>{"Function not found: Gate.Twice = num"}));
}

// Whatever slots the value and the object stand in, the setter gets the
// value whole: a temporary array with its elements.
TEST_F(NativeCallHooksTest, PropertyWritesPassTheWholeValue) {
    ScriptModule* module = Load(
        "var g = 0\nvar a = {7, 8}\nvar h = {0}\ng = GetGate()\nh[0] = g\n"
        "g.items = {1, 2}\ng.items = {.k = \"s\", {3}}\ng.items = a\ng.items = (4, 5)\n"
        "h[0].items = {6}\ng.items = program q {.x = 9}\nq:\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    EXPECT_EQ(g_written, (std::vector<std::string>{"{1, 2}", "{k: \"s\", {3}}", "{7, 8}", "(4, 5)",
                                                   "{6}", "program [natives.script].q{x: 9}"}));
}

// A getter's result array reaches the variable with its elements, under a
// name of one letter (read by the constant-index opcode) as under a longer.
TEST_F(NativeCallHooksTest, PropertyReadsKeepTheResultArray) {
    ScriptModule* module =
        Load("var g = 0\nvar a = 0\nvar b = 0\ng = GetGate()\na = g.pair\nb = g.p\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        const ScriptValueNode* node = module->FindVariable(TextRef(name))->node;
        EXPECT_EQ(node->type, kScriptArray);
        EXPECT_EQ(node->elements.count, 2);
    }
}

// Triple is in the table, yet the call fails because the module did not import "gates".
TEST_F(NativeCallHooksTest, ModulesNotImportedAreNotSearched) {
    ScriptModule* module = Load("var d = 0\nd = Triple(1)\n", false);
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_EQ(hooks_.errors, (std::vector<std::string>{"Function not found: Triple(num)"}));
}

TEST_F(NativeCallHooksTest, ResultArraysHoldFreshNodes) {
    ScriptModule* module = Load("var p = 0\nvar n = 0\np = Pair()\nn = p.count\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 2.0f);
}

TEST_F(NativeCallHooksTest, AWaitCallIsFinishedLaterByTheHost) {
    ScriptModule* module = Load("var r = 0\nvar after = 0\nr = hook Hold(1)\nafter = r + 1\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    ASSERT_NE(g_held, nullptr);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("after")), 0.0f);

    NativeCall frame;
    ProgramInstance& held = *g_held;
    // Rebuilds the frame of the call the instance waits in and clears its wait flag, so asking
    // again below returns false.
    ASSERT_TRUE(PendingWaitCall(held, frame));
    EXPECT_EQ(held.flags & kInstanceFunctionWait, 0u);
    EXPECT_EQ(frame.caller, &held);
    EXPECT_EQ(frame.moduleIndex, -1);
    EXPECT_EQ(frame.lookupMask, kNativeLookupWait);
    EXPECT_NE(frame.options & kNativeWaitCall, 0);
    EXPECT_EQ(Str(frame.name), "Hold");
    EXPECT_EQ(frame.argumentCount, 1);
    ASSERT_NE(frame.result, nullptr);
    // Writes into the slot the script's assignment reads from: after Resume, r is 41 and after
    // becomes 42.
    frame.result->SetNumber(41.0f);
    EXPECT_FALSE(PendingWaitCall(held, frame));
    held.Resume();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("after")), 42.0f);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(NativeCallHooksTest, ProgramsTakenByName) {
    ScriptModule* module = Load("StartNamed(\"open\")\nreturn\nopen:\n  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_EQ(g_program, 1);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    // The second module is loaded into the same context. Its failed lookup sets g_program from 1
    // to -1 and adds the single error.
    ScriptModule* missing = Load("StartNamed(\"shut\")\n");
    ASSERT_NE(missing, nullptr);
    missing->RunTopLevel();
    EXPECT_EQ(g_program, -1);
    EXPECT_EQ(hooks_.errors, (std::vector<std::string>{"missing: shut"}));
}

}  // namespace
