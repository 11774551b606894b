// Results of calls (call r = p {...}): the called program's public
// variables become an array that the caller reads by name, stores, passes
// on and lets go. Whatever the variables hold, the result gives their
// values, what is stored from it outlives its release, kept list storage
// serves the next instances, and nothing is left behind: the nodes and
// records after the runs are those one run leaves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/library/builtin_functions.h"
#include "script/vm/native_function.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"
#include "support/script_compile.h"
#include "support/script_report_recorder.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::Str;

// A native object whose references are counted.
constexpr int32_t kTokenType = 0x71000;
struct Token {
    int32_t references = 0;
    int32_t value = 0;
};
void TokenAddRef(void* object) {
    ++static_cast<Token*>(object)->references;
}
// The instance a token's last release stops (none when null).
ProgramInstance* g_stopOnRelease = nullptr;
void TokenRelease(void* object) {
    if (--static_cast<Token*>(object)->references == 0 && g_stopOnRelease != nullptr) {
        g_stopOnRelease->Stop();
    }
}
const ScriptObjectClass kTokenClass{kTokenType, "Token", TokenAddRef, TokenRelease, nullptr,
                                    nullptr,    nullptr, nullptr,     nullptr};
Token g_tokens[4];

// MakeToken(i): token i.
int32_t MakeToken(NativeCall* call) {
    const int32_t i = static_cast<int32_t>(call->arguments[0].number) & 3;
    g_tokens[i].value = 10 + i;
    call->result->SetObject(kTokenType, &g_tokens[i]);
    return 0;
}
// TokenValue(t): the token's value.
int32_t TokenValue(NativeCall* call) {
    call->result->SetNumber(float(static_cast<Token*>(call->arguments[0].object)->value));
    return 0;
}
// Wide(s): s as a wide string.
int32_t Wide(NativeCall* call) {
    const TextRef text = call->arguments[0].text.View();
    std::u16string wide(text.data, text.data + text.length);
    call->result->SetWString(WTextRef(wide.data(), int32_t(wide.size())));
    return 0;
}

const NativeFunctionRecord kNatives[] = {
    {MakeToken, 0, "MakeToken", {kScriptNumber}},
    {TokenValue, 0, "TokenValue", {kTokenType}},
    {Wide, 0, "Wide", {kScriptString}},
};

class CallResultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallModuleServices();
        RegisterCoreScriptClasses();
        RegisterScriptObjectClass(&kTokenClass);
        RegisterBuiltinFunctions(table_);
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(), kNatives, int32_t(std::size(kNatives))));
        InstallScriptRunHooks(&hooks_);
        // Script imports resolve to the context's modules by name.
        hooks_.importContext = context_.get();
        for (Token& token : g_tokens) token = Token{};
        g_stopOnRelease = nullptr;
    }
    void TearDown() override {
        context_.reset();
        InstallScriptRunHooks(nullptr);
        ResetScriptValueServices();
    }

    ScriptModule* Load(const std::string& source, ScriptContext* context = nullptr,
                       const char* path = "c.script") {
        ScriptModule* module =
            test_support::LoadTestModule(context != nullptr ? *context : *context_, source, path);
        if (module != nullptr) module->clock = &now_;
        return module;
    }
    static std::string Dump(ScriptModule* module, const char* name) {
        ScriptElementSlot* slot = module->FindVariable(TextRef(name));
        if (slot == nullptr) return "(no variable)";
        ScriptValue value;
        value.BindVariable(slot);
        return Str(ScriptValue::DumpText(value).View());
    }
    // Runs program name of module to its end, the clock going on by a
    // second at a time while it waits.
    void RunToEnd(ScriptModule* module, const char* name) {
        ProgramInstance* main = module->StartProgram(TextRef(name));
        ASSERT_NE(main, nullptr);
        ++main->referenceCount;
        main->Resume();
        for (int turn = 0; turn < 50 && !main->IsStopped(); ++turn) {
            now_ += 1.0;
            context_->Update();
        }
        EXPECT_TRUE(main->IsStopped());
        main->Release();
    }

    NativeModuleTable table_;
    test_support::RecordingHooks<test_support::DebuggerHooks> hooks_{table_, nullptr};
    std::unique_ptr<ScriptContext> context_ = std::make_unique<ScriptContext>();
    double now_ = 100.0;
};

}  // namespace

// A result's variables hold every kind of value; run reads one of them
// after the call and the result goes at the end of each turn. One run and
// forty runs leave the same nodes, and the tokens only the references the
// globals hold.
TEST_F(CallResultsTest, ResultsGiveEveryKindOfValueAndLeaveNothingBehind) {
    struct Case {
        const char* callee;  // program p, of parameters x and y
        const char* use;     // what run stores into r from a call's result a
        const char* r;       // r after a run
    } cases[] = {
        {"  y = x * 2\n", "a.y", "6"},
        {"  y = \"s\" + x\n", "a.y", "\"s3\""},
        {"  y = Wide(\"w\" + x)\n", "a.y", "wstr \"w3\""},
        {"  y = Vector(x)\n", "a.y.count", "3"},
        {"  y = {x, {x}}\n", "a.y[1][0] + a.x", "6"},
        {"  y = &g\n", "a.y[0]", "7"},
        {"  y = findProgram(\"p\")\n", "is_empty(a.y)", "0"},
        {"  y = MakeToken(x)\n", "TokenValue(a.y)", "13"},
        {"  y = CreateEvent()\n", "is_empty(a.y)", "0"},
        // A variable declared only when a condition held.
        {"  if x > 5\n    var z = 1\n  end\n  y = x\n", "a.y", "3"},
        {"  if x < 5\n    var z = {x}\n  end\n  y = x\n", "a.y", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callee);
        const std::string source = std::string("var r = 0\nvar n = 1\nvar g = {7}\n") +
                                   "p: { var x = 0\n var y = 0 }\n" + c.callee +
                                   "  return\nrun:\n  for i = 1 to n\n    call a = p { .x = 3 }\n"
                                   "    r = " +
                                   c.use + "\n  end\n  return\n";
        ScriptModule* module = Load(source);
        ASSERT_NE(module, nullptr);
        module->RunTopLevel();
        RunToEnd(module, "run");
        EXPECT_EQ(Dump(module, "r"), c.r);
        module->PurgeStopped();
        const int32_t nodes = context_->nodes.Count();
        const int32_t instances = module->instances.count;
        const int32_t holds = module->referenceCount;
        module->SetGlobalNumber(TextRef("n"), 40.0f);
        RunToEnd(module, "run");
        module->PurgeStopped();
        EXPECT_EQ(Dump(module, "r"), c.r);
        EXPECT_EQ(context_->nodes.Count(), nodes);
        EXPECT_EQ(module->instances.count, instances);
        // Program values count their module.
        EXPECT_EQ(module->referenceCount, holds);
        EXPECT_EQ(g_tokens[3].references, 0);
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
        hooks_.errors.clear();
        module->Release();
    }
}

// Results dropped in a loop hand their storage, and the plain nodes only
// they held, to the next calls: p's header declares both its variables with
// constants, q's second variable takes the first one's value (its header
// names the variables the longer way), and after debug_watch the callees
// start traced, taking storage dropped before it. Each program's calls get
// the other's storage. Once a run is over, thirty calls of each loop leave
// the nodes that no call before the watch leaves: without the watch, only
// the globals' own.
TEST_F(CallResultsTest, DroppedResultsLeaveNoNodesOnceTheRunEnds) {
    for (const char* watch : {"", "  debug_watch\n"}) {
        SCOPED_TRACE(watch);
        const std::string loop =
            "    call a = p { .x = i }\n    call b = q { .c = a.y }\n"
            "    call e = p { .x = b.d }\n    r = r + e.y + a.x\n  end\n";
        const std::string source = std::string("var r = 0\nvar m = 0\nvar n = 1\n") +
                                   "p: { var x = 0\n var y = 0 }\n  y = x * 2\n  return\n"
                                   "q: { var c = 0\n var d = c }\n  d = c + d\n  return\n"
                                   "run:\n  r = 0\n  for i = 1 to m\n" +
                                   loop + watch + "  for i = 1 to n\n" + loop + "  return\n";
        ScriptModule* module = Load(source);
        ASSERT_NE(module, nullptr);
        module->RunTopLevel();
        ASSERT_TRUE(module->RunProgram(TextRef("run")));
        // 4i + i for each i (d is 0 when c is bound).
        EXPECT_EQ(Dump(module, "r"), "5");
        const int32_t nodes = context_->nodes.Count();
        if (*watch == 0) {
            EXPECT_EQ(nodes, 3);
        }
        module->SetGlobalNumber(TextRef("m"), 30.0f);
        module->SetGlobalNumber(TextRef("n"), 30.0f);
        for (int run = 0; run < 2; ++run) {
            ASSERT_TRUE(module->RunProgram(TextRef("run")));
            EXPECT_EQ(Dump(module, "r"), "4650");
            EXPECT_EQ(context_->nodes.Count(), nodes);
        }
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
        module->Release();
    }
}

// A result stored into a global or into an element of another array
// (whose node takes the result's list), an element shared by reference and
// a result returned up through a further call keep their values after the
// results go and after later calls took their storage.
TEST_F(CallResultsTest, StoredResultsOutliveTheirRelease) {
    ScriptModule* module = Load(
        "var g = 0\nvar h = {0, 0}\nvar k = 0\nvar r = 0\nvar s = 0\n"
        "p: { var x = 0\n var y = 0 }\n  y = x * 2\n  return\n"
        "q: { var z = 0\n var w = 0 }\n  call a = p { .x = w }\n  z = a\n  return\n"
        "u: { var c = 0\n var d = 0 }\n  d = c + 100\n  return\n"
        "main:\n  if r >= 0\n    call a = p { .x = 3 }\n    g = a\n    call c = p { .x = 5 }\n"
        "    h[1] = c\n  end\n"
        "  if r >= 0\n    call b = p { .x = 4 }\n    k = &b.y\n  end\n"
        "  call e = q { .w = 5 }\n"
        "  call f1 = u { .c = 1 }\n  call f2 = p { .x = 8 }\n  call f3 = u { .c = 2 }\n"
        "  r = g.y + h[1].y * 10 + e.z.y * 100 + k * 1000\n"
        "  s = f1.d + f2.y + f3.d\n  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        module->SetGlobalNumber(TextRef("r"), 0.0f);
        RunToEnd(module, "main");
        EXPECT_EQ(Dump(module, "r"), "9106");
        EXPECT_EQ(Dump(module, "s"), "219");
        EXPECT_EQ(Dump(module, "g"), "{x: 3, y: 6}");
        EXPECT_EQ(Dump(module, "h"), "{0, {x: 5, y: 10}}");
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    module->Release();
}

// Results of a callee that slept or waited before its end are collected
// once it ended; a result of a callee that takes the general way (a
// variable declared only on one branch) gives the same.
TEST_F(CallResultsTest, ResultsOfCalleesThatWaitedGiveTheirValues) {
    ScriptModule* module = Load(
        "var r = 0\nvar go = 0\n"
        "p: { var x = 0\n var y = 0 }\n  sleep 2\n  y = x + 1\n  return\n"
        "q: { var x = 0\n var y = 0 }\n  wait go\n  y = x + 2\n  return\n"
        "main:\n  call a = p { .x = 3 }\n  go = 1\n  call b = q { .x = a.y }\n"
        "  r = a.y * 10 + b.y\n  return\n");
    ASSERT_NE(module, nullptr);
    // Held through the context updates, which free unheld modules.
    module->AddRef();
    module->RunTopLevel();
    const int32_t nodes = context_->nodes.Count();
    for (int run = 0; run < 3; ++run) {
        module->SetGlobalNumber(TextRef("go"), 0.0f);
        RunToEnd(module, "main");
        EXPECT_EQ(Dump(module, "r"), "46");
        module->PurgeStopped();
        EXPECT_EQ(context_->nodes.Count(), nodes);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    module->Release();
    module->Release();
}

// Calls nested deep take a record and a list each; the sums come back
// through the results, and a second run takes the kept records and lists.
TEST_F(CallResultsTest, DeepRecursionCollectsEveryLevel) {
    ScriptModule* module = Load(
        "var r = 0\nvar n = 150\n"
        "p: { var k = 0\n var s = 0 }\n  if k > 0\n    call a = p { .k = k - 1 }\n"
        "    s = a.s + k\n  end\n  return\n"
        "main:\n  call a = p { .k = n }\n  r = a.s\n  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    const int32_t nodes = context_->nodes.Count();
    for (int run = 0; run < 3; ++run) {
        RunToEnd(module, "main");
        EXPECT_EQ(Dump(module, "r"), "11325");
        module->PurgeStopped();
        EXPECT_EQ(context_->nodes.Count(), nodes);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    module->Release();
}

// Elements of a result's array renamed or cut by the array functions are
// read by their new names; the result itself is no array variable, and
// the functions refuse it. The storage kept for the next instances bears
// the names it was left with, and the next calls read their own.
TEST_F(CallResultsTest, RenamedAndCutResultsAreReadByTheirNames) {
    ScriptModule* module = Load(
        "var go = 1\nvar r = 0\nvar s = 0\nvar t = 0\nvar u = 0\n"
        "p: { var x = 0\n var y = 0 }\n  y = {x, x * 2}\n  return\n"
        "q: { var c = 0\n var d = 0 }\n  d = c + 1\n  return\n"
        "main:\n  if go\n    call a = p { .x = 3 }\n    setValueName(a.y, 1, \"z\")\n"
        "    r = a.y.z\n  end\n"
        "  if go\n    call b = p { .x = 4 }\n    deleteValue(b.y, 0)\n    s = b.y[0]\n"
        "    setValueName(b, \"y\", \"w\")\n    u = b.y[0]\n  end\n"
        "  call e = q { .c = 5 }\n  call f = p { .x = 6 }\n  t = e.d * 100 + f.y[1]\n"
        "  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    const int32_t nodes = context_->nodes.Count();
    std::vector<std::string> first;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        hooks_.errors.clear();
        RunToEnd(module, "main");
        EXPECT_EQ(Dump(module, "r"), "6");
        EXPECT_EQ(Dump(module, "s"), "8");
        EXPECT_EQ(Dump(module, "u"), "8");
        EXPECT_EQ(Dump(module, "t"), "612");
        module->PurgeStopped();
        EXPECT_EQ(context_->nodes.Count(), nodes);
        if (run == 0) first = hooks_.errors;
        // Each run reports what the first did.
        EXPECT_EQ(hooks_.errors, first);
    }
    // The result itself is refused.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], "move not supported: {x: 4, y: {8}}");
    module->Release();
}

// A with-block over a result's element reads and writes the element in
// place; the result's other elements and the next call's values are
// untouched.
TEST_F(CallResultsTest, WithBlocksOverResultElements) {
    ScriptModule* module = Load(
        "var r = 0\nvar s = 0\n"
        "p: { var x = 0\n var y = 0 }\n  y = {x, x + 1}\n  return\n"
        "main:\n  call a = p { .x = 3 }\n  a.y {\n    r = .count\n  }\n"
        "  call b = p { .x = 5 }\n  s = b.y[1] * 10 + a.y[0]\n  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    const int32_t nodes = context_->nodes.Count();
    for (int run = 0; run < 3; ++run) {
        RunToEnd(module, "main");
        EXPECT_EQ(Dump(module, "r"), "2");
        EXPECT_EQ(Dump(module, "s"), "63");
        module->PurgeStopped();
        EXPECT_EQ(context_->nodes.Count(), nodes);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    module->Release();
}

// Instances of one module run in two contexts: each makes its nodes in its
// own, and results dropped in one give their storage to instances of the
// other. Every context is left with the nodes it had.
TEST_F(CallResultsTest, KeptStorageServesInstancesOfAnotherContext) {
    ScriptModule* module = Load(
        "var r = 0\n"
        "p: { var x = 0\n var y = 0 }\n  y = \"v\" + x\n  return\n"
        "q: { var c = 0\n var d = 0 }\n  d = c * 3\n  return\n"
        "main:\n  call a = p { .x = 3 }\n  call b = q { .c = length(a.y) }\n"
        "  call e = p { .x = b.d }\n  r = e.y\n  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    ScriptContext other;
    const int32_t nodes = context_->nodes.Count();
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        ProgramInstance* main = module->StartProgram(TextRef("main"));
        ASSERT_NE(main, nullptr);
        ++main->referenceCount;
        if (run % 2 == 1) main->context = &other;
        main->Resume();
        EXPECT_TRUE(main->IsStopped());
        main->Release();
        EXPECT_EQ(Dump(module, "r"), "\"v6\"");
        module->PurgeStopped();
        EXPECT_EQ(context_->nodes.Count(), nodes);
        EXPECT_EQ(other.nodes.Count(), 0);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    module->Release();
}

// Results of another module's programs: one that slept before its end, one
// that went on to another program (whose variables are not the result's),
// collected turn after turn while the records and lists of both modules
// are taken again.
TEST_F(CallResultsTest, ResultsOfAnotherModulesPrograms) {
    ScriptModule* one = Load(
        "p: { var x = 0\n var y = 0 }\n  sleep 1\n  y = x * 3\n  return\n"
        "q: { var x = 0\n var y = 0 }\n  y = x + 50\n  goto p { .x = x + 1 }\n  return\n",
        nullptr, "one");
    ASSERT_NE(one, nullptr);
    ScriptModule* user = Load(
        "import one \"one\"\nvar sum = 0\nvar n = 3\n"
        "main:\n  sum = 0\n  for i = 1 to n\n    call a = one.p { .x = i }\n"
        "    call b = one.q { .x = i }\n    sum = sum + a.y * 100 + b.y + b.x\n  end\n"
        "  return\n");
    ASSERT_NE(user, nullptr);
    // Held through the runs, whose context updates free unheld modules.
    one->AddRef();
    user->AddRef();
    user->RunTopLevel();
    ASSERT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    ASSERT_NE(user->image->FindProgram(TextRef("main")), -1);
    RunToEnd(user, "main");
    EXPECT_EQ(Dump(user, "sum"), "1962");
    one->PurgeStopped();
    user->PurgeStopped();
    const int32_t nodes = context_->nodes.Count();
    user->SetGlobalNumber(TextRef("n"), 6.0f);
    RunToEnd(user, "main");
    EXPECT_EQ(Dump(user, "sum"), "6642");
    one->PurgeStopped();
    user->PurgeStopped();
    EXPECT_EQ(context_->nodes.Count(), nodes);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    user->Release();
    user->Release();
    one->Release();
}

// A caller stopped while its callee sleeps never collects: the callee's
// variables, kept for the result, go with the purge, and the next calls
// take the records and lists as usual.
TEST_F(CallResultsTest, ACallerStoppedBeforeItsCollectionLeavesNothingBehind) {
    ScriptModule* module = Load(
        "var r = 0\nvar w = 1\n"
        "p: { var x = 0\n var y = 0 }\n  y = {x}\n  sleep w\n  y = \"t\" + x\n  return\n"
        "main:\n  call a = p { .x = 3 }\n  r = a.y\n  return\n");
    ASSERT_NE(module, nullptr);
    module->AddRef();
    module->RunTopLevel();
    const int32_t nodes = context_->nodes.Count();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ProgramInstance* main = module->StartProgram(TextRef("main"));
        ASSERT_NE(main, nullptr);
        ++main->referenceCount;
        main->Resume();
        ASSERT_FALSE(main->IsStopped());
        main->Stop();
        main->Release();
        for (int turn = 0; turn < 3; ++turn) {
            now_ += 1.0;
            context_->Update();
        }
        module->PurgeStopped();
        EXPECT_EQ(context_->nodes.Count(), nodes);
        EXPECT_EQ(module->instances.count, 0);
        RunToEnd(module, "main");
        EXPECT_EQ(Dump(module, "r"), "\"t3\"");
        module->SetGlobalNumber(TextRef("r"), 0.0f);
        module->PurgeStopped();
        EXPECT_EQ(context_->nodes.Count(), nodes);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    module->Release();
    module->Release();
}

// A with-block over a result's element goes on reading the element after
// the result's list moved into a global inside the block, and after that
// list grew or lost an element before it.
TEST_F(CallResultsTest, WithBlocksFollowAResultsListIntoAGlobal) {
    ScriptModule* module = Load(
        "var r = 0\nvar s = 0\nvar g = 0\n"
        "p: { var x = 0\n var y = 0 }\n  y = {x, x + 1, x + 2}\n  return\n"
        "main:\n  call a = p { .x = 3 }\n  a.y {\n    g = a\n    appendValue(g, \"z\", 9)\n"
        "    appendValue(g, \"w\", 9)\n    appendValue(g, \"v\", 9)\n    r = .[2] + .count\n"
        "  }\n  call b = p { .x = 5 }\n  b.y {\n    g = b\n    deleteValue(g, 0)\n"
        "    s = .[2] + .count\n  }\n  return\n");
    ASSERT_NE(module, nullptr);
    module->AddRef();
    module->RunTopLevel();
    const int32_t nodes = context_->nodes.Count();
    for (int run = 0; run < 3; ++run) {
        RunToEnd(module, "main");
        EXPECT_EQ(Dump(module, "r"), "8");
        EXPECT_EQ(Dump(module, "s"), "10");
        EXPECT_EQ(Dump(module, "g"), "{y: {5, 6, 7}}");
        module->PurgeStopped();
        EXPECT_EQ(context_->nodes.Count() - nodes, 4);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    module->Release();
    module->Release();
}

// A result's release that lets an object go whose release stops the
// releasing instance: the instance ends at that release, the rest of the
// result goes all the same, and the next runs take the records and lists.
TEST_F(CallResultsTest, AReleaseThatStopsTheCallerEndsItThere) {
    ScriptModule* module = Load(
        "var r = 0\n"
        "p: { var x = 0\n var y = 0\n var z = 0 }\n  y = MakeToken(x)\n  z = {x}\n  return\n"
        "main:\n  r = 1\n  if r > 0\n    call a = p { .x = 2 }\n    r = TokenValue(a.y)\n  end\n"
        "  r = r + 100\n  return\n");
    ASSERT_NE(module, nullptr);
    module->AddRef();
    module->RunTopLevel();
    const int32_t nodes = context_->nodes.Count();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ProgramInstance* main = module->StartProgram(TextRef("main"));
        ASSERT_NE(main, nullptr);
        ++main->referenceCount;
        g_stopOnRelease = run == 1 ? nullptr : main;
        main->Resume();
        g_stopOnRelease = nullptr;
        EXPECT_TRUE(main->IsStopped());
        main->Release();
        EXPECT_EQ(Dump(module, "r"), run == 1 ? "112" : "12");
        EXPECT_EQ(g_tokens[2].references, 0);
        module->PurgeStopped();
        EXPECT_EQ(context_->nodes.Count(), nodes);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    module->Release();
    module->Release();
}

// A release that stops the releasing instance, from each place a run lets
// a node go while the slot still names it: a local declared again, a
// result's variables that are not parameters, of a callee the caller holds
// alone (a purge unlinked it while it waited), the elements an array
// variable's new length cuts off or the contents it replaces, and a node a
// share replaces. The instance
// ends there, its nodes and the callee go once, and the next runs find the
// lists whole.
TEST_F(CallResultsTest, AReleaseThatStopsTheRunnerLetsEachNodeGoOnce) {
    const char* const sources[] = {
        "var r = 0\nmain:\n  for i = 0 to 1\n    var t = MakeToken(1)\n    r = r + 1\n  end\n"
        "  r = r + 100\n  return\n",
        "var r = 0\np: { var x = 0 }\n  var t = MakeToken(x)\n  sleep 1\n  return\n"
        "main:\n  call a = p { .x = 1 }\n  r = a.x + 100\n  return\n",
        "var r = 0\nmain:\n  var l = {MakeToken(1), 2}\n  l.count = 0\n  r = r + 101\n  return\n",
        "var r = 0\nmain:\n  var v = MakeToken(1)\n  v.count = 2\n  r = r + 101\n  return\n",
        "var r = 0\nmain:\n  var v = MakeToken(1)\n  var w = 2\n  v = &w\n  r = r + 101\n  "
        "return\n",
    };
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        context_ = std::make_unique<ScriptContext>();
        hooks_.importContext = context_.get();
        ScriptModule* module = Load(source);
        ASSERT_NE(module, nullptr);
        module->AddRef();
        module->RunTopLevel();
        const int32_t nodes = context_->nodes.Count();
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            module->SetGlobalNumber(TextRef("r"), 0.0f);
            ProgramInstance* main = module->StartProgram(TextRef("main"));
            ASSERT_NE(main, nullptr);
            ++main->referenceCount;
            g_stopOnRelease = main;
            main->Resume();
            for (int turn = 0; turn < 3 && !main->IsStopped(); ++turn) {
                now_ += 1.0;
                context_->Update();
            }
            g_stopOnRelease = nullptr;
            EXPECT_TRUE(main->IsStopped());
            main->Release();
            EXPECT_NE(Dump(module, "r"), "101");
            EXPECT_EQ(g_tokens[1].references, 0);
            module->PurgeStopped();
            EXPECT_EQ(module->instances.count, 0);
            EXPECT_EQ(context_->nodes.Count(), nodes);
        }
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
        module->Release();
        module->Release();
    }
}
