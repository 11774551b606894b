#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/table/table_node.h"
#include "script/vm/opcodes.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_slice.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"
#include "script_image_maker.h"
#include "support/python_reference.h"
#include "support/script_compile.h"
#include "support/script_report_recorder.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::CompileTestImage;

using test_support::Str;

// Collects what the run loop reports, errors of modules too, with the line
// of each instance error; natives answer ten times their first number.
class RunLoopHooks : public test_support::RecordingHooks<ScriptRunHooks> {
public:
    RunLoopHooks() { keepModuleErrors = true; }
    void ReportError(ProgramInstance& instance, TextRef message) override {
        lines.push_back(instance.line);
        RecordingHooks::ReportError(instance, message);
    }
    void DebuggerHook(ProgramInstance& instance) override { hookLines.push_back(instance.line); }
    void CallNative(ProgramInstance& instance, NativeCallFrame& frame) override {
        natives.push_back(Str(instance.image->NativeName(frame.native)));
        if (frame.argumentCount > 0 && frame.arguments[0].type == kScriptNumber) {
            frame.result->SetNumber(frame.arguments[0].number * 10.0f);
        }
        if ((frame.options & kNativeWaitCall) != 0) instance.flags |= kInstanceFunctionWait;
    }
    std::vector<int32_t> lines;
    std::vector<int32_t> hookLines;
    std::vector<std::string> natives;
};

ScriptImage* ImageFromBlock(void* block, uint64_t size) {
    ScriptImage* image = ScriptImage::FromBlock(block, size);
    EXPECT_NE(image, nullptr);
    if (image == nullptr) MemFree(block);
    return image;
}

struct RuleCase {
    const char* source;  // defines r
    const char* dump;    // the dump of r
    const char* error;   // the one error reported, or ""
};

class InterpreterTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallModuleServices();
        RegisterCoreScriptClasses();
        InstallScriptRunHooks(&hooks);
    }
    void TearDown() override {
        context.reset();
        InstallScriptRunHooks(nullptr);
        ResetScriptValueServices();
    }

    ScriptModule* Load(ScriptImage* image, uint32_t flags = kModuleNamed) {
        if (image == nullptr) return nullptr;
        ScriptModule* module = context->CreateModule(image, flags);
        module->AddRef();
        held.push_back(module);
        return module;
    }
    // Compiles, loads and runs the top level.
    ScriptModule* Run(const std::string& source) {
        ScriptModule* module = Load(CompileTestImage(source));
        if (module != nullptr) {
            module->clock = &now;
            module->RunTopLevel();
        }
        return module;
    }
    ScriptModule* RunCode(const std::vector<uint32_t>& code, int32_t buffer,
                          std::vector<std::string> globals = {"g"},
                          std::vector<std::string> strings = {}) {
        ImagePlan plan;
        plan.path = "raw.script";
        plan.globals = std::move(globals);
        plan.strings = std::move(strings);
        ImagePlan::Program top;
        top.bufferSize = buffer;
        top.code = code;
        plan.programs.push_back(top);
        int32_t size = 0;
        void* block = MakeScriptImage(plan, &size);
        ScriptModule* module = Load(ImageFromBlock(block, uint64_t(size)));
        if (module != nullptr) {
            module->clock = &now;
            module->RunTopLevel();
        }
        return module;
    }
    // Runs every case on its own and checks r and the errors.
    template <size_t N>
    void CheckRules(const RuleCase (&cases)[N]) {
        for (const RuleCase& c : cases) {
            SCOPED_TRACE(c.source);
            hooks.errors.clear();
            ScriptModule* module = Run(c.source);
            ASSERT_NE(module, nullptr);
            EXPECT_EQ(Dump(module, "r"), c.dump);
            if (c.error[0] == 0) {
                EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
            } else {
                EXPECT_EQ(hooks.errors, std::vector<std::string>{c.error});
            }
        }
    }

    static std::string Dump(ScriptModule* module, const char* name) {
        ScriptValue value;
        value.BindVariable(module->FindVariable(TextRef(name)));
        const String text = ScriptValue::DumpText(value);
        return Str(text.View());
    }
    void ReleaseHeld() {
        for (ScriptModule* module : held) module->Release();
        held.clear();
    }

    RunLoopHooks hooks;
    std::unique_ptr<ScriptContext> context = std::make_unique<ScriptContext>();
    std::vector<ScriptModule*> held;
    double now = 100.0;
};

uint32_t F(float x) {
    return std::bit_cast<uint32_t>(x);
}

// ---------------------------------------------------------------------------
// Raw code: the loop itself

TEST_F(InterpreterTest, UnlistedOpcodesAreOneWordNoOps) {
    const int32_t unlisted[] = {0,  15,  16,  29,  30,  31,  32,  44,  45,  46,  47,  53,
                                60, 100, 128, 135, 137, 143, 152, 200, 244, 247, 250, 255};
    // One-word placeholders the image check accepts, replaced once loaded.
    std::vector<uint32_t> code(std::size(unlisted), Op(kOpSliceCheck));
    for (uint32_t w : {Op(kOpNumber), 1u, F(7.0f), Op(kOpSetGlobal), 0u, 1u, Op(kOpEnd)}) {
        code.push_back(w);
    }
    ImagePlan plan;
    plan.path = "raw.script";
    plan.globals = {"g"};
    ImagePlan::Program top;
    top.bufferSize = 2;
    top.code = code;
    plan.programs.push_back(top);
    int32_t size = 0;
    void* block = MakeScriptImage(plan, &size);
    ScriptModule* module = Load(ImageFromBlock(block, uint64_t(size)));
    ASSERT_NE(module, nullptr);
    auto* words = const_cast<uint32_t*>(module->image->ProgramCode(0));
    for (size_t i = 0; i < std::size(unlisted); ++i) words[i] = Op(unlisted[i], int32_t(i));
    module->RunTopLevel();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("g")), 7.0f);
    EXPECT_TRUE(hooks.errors.empty());
    EXPECT_EQ(module->stepCounter, int32_t(std::size(unlisted)) + 3);
}

TEST_F(InterpreterTest, LineTraceCallsTheHookOncePerLineChange) {
    const std::vector<uint32_t> code = {
        Op(kOpDebug, 0),
        uint32_t(kDebugLineTrace),
        Op(kOpNumber, 1),
        1,
        F(1.0f),
        Op(kOpNumber, 1),
        1,
        F(2.0f),  // same line: no call
        Op(kOpSetGlobal, 2),
        0,
        1,
        Op(kOpEnd, 2),
    };
    ScriptModule* module = RunCode(code, 2);
    ASSERT_NE(module, nullptr);
    // The directive itself (line trace now on), then lines 1 and 2.
    EXPECT_EQ(hooks.hookLines, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("g")), 2.0f);
}

TEST_F(InterpreterTest, SliceChecksReadTheTimerAfterMoreThan1024Steps) {
    // loop: slice check; jump back to it.
    const std::vector<uint32_t> code = {Op(kOpSliceCheck), Op(kOpJump), uint32_t(-2), Op(kOpEnd)};
    ImagePlan plan;
    plan.path = "slice.script";
    ImagePlan::Program top;
    top.bufferSize = 1;
    top.code = code;
    plan.programs.push_back(top);
    int32_t size = 0;
    void* block = MakeScriptImage(plan, &size);
    ScriptModule* module = Load(ImageFromBlock(block, uint64_t(size)));
    ASSERT_NE(module, nullptr);
    ProgramInstance* instance = module->CreateProgramInstance(0, nullptr);
    ASSERT_NE(instance, nullptr);
    ScriptSlice slice;
    slice.limit = 0.0f;
    slice.timer.Start();
    slice.Add(instance);
    instance->slice = &slice;

    instance->Execute(false);
    // The 513th check sees 1025 steps: the first reading of the timer.
    EXPECT_EQ(module->stepCounter, 1025);
    EXPECT_NE(instance->flags & kInstanceSliceWait, 0u);
    EXPECT_EQ(slice.expiryCount, 1);
    EXPECT_EQ(slice.stepCounter, 0);

    // An expired slice yields at the next check.
    instance->flags &= ~kInstanceSliceWait;
    instance->Execute(false);
    EXPECT_EQ(module->stepCounter, 1027);

    instance->Stop();
    EXPECT_EQ(slice.instances.count, 0);
    EXPECT_EQ(instance->slice, nullptr);
    slice.timer.Stop();
}

TEST_F(InterpreterTest, ConditionWaitSleepAndTimeout) {
    ScriptModule* module =
        Run("var flag = 0\nvar stage = 0\nvar late = 0\n"
            "waiter:\n"
            "  wait flag\n"
            "  stage = 1\n"
            "  sleep 2\n"
            "  stage = 2\n"
            "  return\n"
            "zero:\n"
            "  sleep 0\n"
            "  late = 1\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("waiter")));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("stage")), 0.0f);
    context->Update();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("stage")), 0.0f);
    module->SetGlobalNumber(TextRef("flag"), 1.0f);
    context->Update();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("stage")), 1.0f);
    now += 1.0;
    context->Update();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("stage")), 1.0f);
    now += 1.0;
    context->Update();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("stage")), 2.0f);
    // sleep 0 sets the wake time without waiting.
    ASSERT_TRUE(module->RunProgram(TextRef("zero")));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("late")), 1.0f);
    EXPECT_TRUE(hooks.errors.empty());
    // Stopped instances stay listed until the next purge.
    EXPECT_EQ(module->instances.count, 1);
    context->Update();
    EXPECT_EQ(module->instances.count, 0);
}

TEST_F(InterpreterTest, TimeoutWaitEndsAfterItsDuration) {
    ScriptModule* module =
        Run("var flag = 0\nvar done = 0\n"
            "w:\n  wait flag or sleep 2\n  done = 1\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("w")));
    context->Update();
    now += 1.0;
    context->Update();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("done")), 0.0f);
    now += 1.0;
    context->Update();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("done")), 1.0f);
    EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
}

TEST_F(InterpreterTest, SharedAndReplacedListsLeaveNoNodes) {
    // Each list is left unread, or its result's slot is taken by the next
    // statement: only the global's node stays.
    for (const char* source :
         {"var a = 0\n(&{1, 2})\na = 1\n", "var a = 0\n(*{1, {2}})\na = 1\n",
          "var a = 0\na = &{1, 2}\na = 1\n",
          "var a = 0\np: { var x = 1 }\n  return\nm:\n  call b = p\n  (&b)\n  a = 1\n  return\n"}) {
        context = std::make_unique<ScriptContext>();
        ScriptModule* module = Run(source);
        ASSERT_NE(module, nullptr) << source;
        if (module->HasProgram(TextRef("m"))) {
            EXPECT_TRUE(module->RunProgram(TextRef("m")));
        }
        EXPECT_EQ(context->NodeCount(), 1) << source;
        EXPECT_EQ(module->GetGlobalNumber(TextRef("a")), 1.0f) << source;
    }
    EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
}

TEST_F(InterpreterTest, KeptRunsAndRewind) {
    ScriptModule* module =
        Run("var runs = 0\np: { var k = 1 }\n  k = k + 1\n"
            "  runs = runs + 1\n  return\n");
    ASSERT_NE(module, nullptr);
    ProgramInstance* instance = module->StartProgram(TextRef("p"));
    ASSERT_NE(instance, nullptr);
    ++instance->referenceCount;
    instance->RunKeepLocals();
    ASSERT_TRUE(instance->IsStopped());
    // The parameter is still readable after the program stopped.
    ScriptElementSlot* k = instance->FindVariable(TextRef("k"));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->node->number, 2.0f);
    instance->Rewind();
    EXPECT_FALSE(instance->IsStopped());
    instance->Resume();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("runs")), 2.0f);
    // The program's first words give the parameter its default again.
    EXPECT_EQ(k->node->number, 2.0f);
    instance->FinishKeptRun();
    EXPECT_EQ(instance->FindVariable(TextRef("k")), nullptr);
    context->Update();  // unlinks it; our reference keeps it
    EXPECT_EQ(module->instances.count, 0);
    instance->Release();
}

TEST_F(InterpreterTest, WaitOnAnEmptyValueStops) {
    ScriptModule* module = Run("var e\nvar after = 0\nw:\n  wait e\n  after = 1\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("w")));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("after")), 0.0f);
    EXPECT_EQ(module->instances.count, 1);
    EXPECT_TRUE(module->instances.head->IsStopped());
    context->Update();
    EXPECT_EQ(module->instances.count, 0);
}

// A wait's condition that holds a list (a call's result moved into it) lets
// it go before each new test, and once the wait passes or stops.
TEST_F(InterpreterTest, AWaitLetsAListConditionGoBeforeItsNextTest) {
    ScriptModule* module =
        Run("var a = 0\np: { var x = 1 }\n  return\nw:\n  call b = p\n  wait *b\n  a = 1\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("w")));
    EXPECT_EQ(context->NodeCount(), 2);  // a, and x in the waiting condition
    // Each new test finds b's list moved out already: x goes, and w waits
    // on an array without elements.
    for (int frame = 0; frame < 3; ++frame) {
        context->Update();
        EXPECT_EQ(context->NodeCount(), 1) << frame;
    }
    EXPECT_EQ(module->GetGlobalNumber(TextRef("a")), 0.0f);
    EXPECT_FALSE(module->instances.head->IsStopped());
}

TEST_F(InterpreterTest, SleepWithoutClockReportsTimeNotAvailable) {
    ScriptModule* module = Load(CompileTestImage("var t = 1\nsleep t\nvar v = t + 1\n"));
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_EQ(hooks.errors, (std::vector<std::string>{"Time not available"}));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("v")), 2.0f);
}

// ---------------------------------------------------------------------------
// Operators on numbers against numpy.float32

TEST_F(InterpreterTest, NumberOperatorsMatchNumpyFloat32) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    ScriptModule* module =
        Run("var a = 0\nvar b = 0\n"
            "var add\nvar sub\nvar mul\nvar div\nvar lt\nvar le\nvar gt\nvar ge\nvar eq\nvar ne\n"
            "ops:\n"
            "  add = a + b\n  sub = a - b\n  mul = a * b\n  div = a / b\n"
            "  lt = a < b\n  le = a <= b\n  gt = a > b\n  ge = a >= b\n  eq = a = b\n"
            "  ne = a <> b\n  return\n");
    ASSERT_NE(module, nullptr);
    std::mt19937 random(12345);
    std::vector<std::pair<float, float>> pairs = {
        {7.0f, 0.0f},   {-7.0f, 0.0f}, {0.0f, 0.0f},        {1.0f, 3.0f},      {0.1f, 0.2f},
        {1e30f, 1e30f}, {-0.0f, 0.0f}, {16777216.0f, 1.0f}, {3.4e38f, 3.4e38f}};
    std::uniform_real_distribution<float> uniform(-1000.0f, 1000.0f);
    for (int i = 0; i < 200; ++i) pairs.emplace_back(uniform(random), uniform(random));
    for (int i = 0; i < 50; ++i) {
        pairs.emplace_back(std::bit_cast<float>(uint32_t(random()) & 0x7F7FFFFFu),
                           std::bit_cast<float>(uint32_t(random()) & 0xFF7FFFFFu));
    }
    const char* names[] = {"add", "sub", "mul", "div", "lt", "le", "gt", "ge", "eq", "ne"};
    std::vector<std::string> arguments;
    std::vector<uint32_t> ours;
    for (const auto& [a, b] : pairs) {
        char text[32];
        snprintf(text, sizeof(text), "%08x,%08x", std::bit_cast<uint32_t>(a),
                 std::bit_cast<uint32_t>(b));
        arguments.push_back(text);
        module->SetGlobalNumber(TextRef("a"), a);
        module->SetGlobalNumber(TextRef("b"), b);
        ASSERT_TRUE(module->RunProgram(TextRef("ops")));
        for (const char* name : names) {
            ours.push_back(std::bit_cast<uint32_t>(module->GetGlobalNumber(TextRef(name))));
        }
    }
    EXPECT_TRUE(hooks.errors.empty());
    const std::string script = R"(
import sys, numpy as np
np.seterr(all='ignore')
out = []
for arg in sys.argv[1:]:
    a, b = (np.frombuffer(bytes.fromhex(h)[::-1], dtype=np.float32)[0] for h in arg.split(','))
    r = [a + b, a - b, a * b, a / b] + [np.float32(1 if c else 0) for c in
         (a < b, a <= b, a > b, a >= b, a == b, a != b)]
    out.append(' '.join('%08x' % np.float32(x).view(np.uint32) for x in r))
print('\n'.join(out))
)";
    bool ok = false;
    const std::string reference = RunPython(script, arguments, &ok);
    ASSERT_TRUE(ok);
    std::string mine;
    for (size_t i = 0; i < ours.size(); ++i) {
        char text[16];
        snprintf(text, sizeof(text), "%08x", ours[i]);
        mine += text;
        mine += (i + 1) % std::size(names) == 0 ? "\n" : " ";
    }
    // NaN payloads may differ; compare NaN as NaN.
    std::vector<std::string> a, b;
    auto split = [](const std::string& s, std::vector<std::string>& out) {
        size_t at = 0;
        while (at < s.size()) {
            size_t end = s.find_first_of(" \n", at);
            if (end == std::string::npos) end = s.size();
            if (end > at) out.push_back(s.substr(at, end - at));
            at = end + 1;
        }
    };
    split(mine, a);
    split(reference, b);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const float x = std::bit_cast<float>(uint32_t(std::stoul(a[i], nullptr, 16)));
        const float y = std::bit_cast<float>(uint32_t(std::stoul(b[i], nullptr, 16)));
        if (std::isnan(x) && std::isnan(y)) continue;
        EXPECT_EQ(a[i], b[i]) << "pair " << arguments[i / std::size(names)] << " op "
                              << names[i % std::size(names)];
    }
}

// ---------------------------------------------------------------------------
// Operator rules and assignment forms, from script text

TEST_F(InterpreterTest, OperatorRules) {
    const RuleCase cases[] = {
        // rule 2
        {"var a = 7\nvar z = 0\nvar r = a / z\n", "inf", ""},
        {"var z = 0\nvar r = z / z\n", "nan", ""},
        {"var a = 2\nvar b = 0\nvar r = a and b\n", "0", ""},
        {"var a = 2\nvar b = 0\nvar r = a or b\n", "1", ""},
        // rule 3
        {"var e\nvar a = 0\nvar r = a = e\n", "1", ""},
        {"var e\nvar a = 2\nvar r = a <> e\n", "1", ""},
        {"var e\nvar a = 2\nvar r = a or e\n", "1", ""},
        {"var e\nvar a = 2\nvar r = a + e\n", "<0>", ""},
        // rule 4
        {"var s = \"ab\"\nvar t = \"cd\"\nvar r = s + t\n", "\"abcd\"", ""},
        {"var s = \"ab\"\nvar t = \"ab\"\nvar r = s = t\n", "1", ""},
        {"var s = \"ab\"\nvar t = \"ab\"\nvar r = s < t\n", "<0>", ""},
        {"var s = \"wave##\"\nvar n = 3.9\nvar r = s + n\n", "\"wave03\"", ""},
        {"var s = \"a\"\nvar n = 3.9\nvar r = s + n\n", "\"a3\"", ""},
        {"var s = \"a\"\nvar n = -1\nvar r = s + n\n", "<0>", ""},
        {"var s = \"a\"\nvar n = 2147483520\nvar r = s + n\n", "\"a2147483520\"", ""},
        {"var s = \"a\"\nvar n = 2147483648\nvar r = s + n\n", "<0>", ""},
        {"var s = \"a\"\nvar n = 3000000000\nvar r = s + n\n", "<0>", ""},
        {"var s = \"a\"\nvar z = 0\nvar n = 1 / z\nvar r = s + n\n", "<0>", ""},
        {"var s = \"a\"\nvar z = 0\nvar n = z / z\nvar r = s + n\n", "<0>", ""},
        // rule 6
        {"var v = (1, 2, 3)\nvar n = 2\nvar r = v * n\n", "(2, 4, 6)", ""},
        {"var v = (1, 2, 3)\nvar n = 10\nvar r = n - v\n", "(9, 8, 7)", ""},
        {"var v = (1, 2, 4)\nvar n = 8\nvar r = n / v\n", "(8, 4, 2)", ""},
        {"var v = (1, 2, 3)\nvar n = 1\nvar r = v / n + n\n", "(2, 3, 4)", ""},
        // rule 7
        {"var v = (1, 2, 3)\nvar w = (10, 20)\nvar r = v + w\n", "(11, 22, 3)", ""},
        {"var v = (1, 2)\nvar w = (1, 2, 3)\nvar r = v * w\n", "(1, 4)", ""},
        {"var v = (1, 2)\nvar w = (1, 2)\nvar r = v = w\n", "1", ""},
        {"var v = (1, 2)\nvar w = (1, 2, 0)\nvar r = v = w\n", "0", ""},
        // rule 8
        {"var s = \"x\"\nvar n = 1\nvar r = s = n\n", "1", ""},
        {"var s = \"x\"\nvar n = 1\nvar r = s - n\n", "<0>", "invalid operation: str-num"},
        {"var v = (1, 2)\nvar w = (1, 2)\nvar r = v < w\n", "<0>",
         "invalid operation: vector<vector"},
        // unary
        {"var v = (1, -2)\nvar r = -v\n", "(-1, 2)", ""},
        {"var s = \"x\"\nvar r = -s\n", "<0>", "invalid operation: -str"},
        {"var e\nvar r = not e\n", "1", ""},
    };
    CheckRules(cases);
}

TEST_F(InterpreterTest, ShareReplaceAndCopy) {
    const RuleCase cases[] = {
        // A scalar copies.
        {"var a = 1\nvar b = a\nb = 2\nvar r = a\n", "1", ""},
        // An array from a variable is shared.
        {"var a = {1, 2}\nvar b = a\nb[0] = 5\nvar r = a\n", "{5, 2}", ""},
        // (share) of a scalar variable aliases it.
        {"var a = 1\nvar b = &a\nb = 2\nvar r = a\n", "2", ""},
        // A plain assignment overwrites the shared node: both see it.
        {"var a = {1, 2}\nvar b = a\nb = 3\nvar r = a\n", "3", ""},
        // (share) of a temporary gives a fresh node: the other name keeps its value.
        {"var a = {1, 2}\nvar b = a\nb = &{3}\nvar r = a\n", "{1, 2}", ""},
        // (replace) with a temporary overwrites in place.
        {"var a = {1, 2}\nvar b = a\nb = *{3}\nvar r = a\n", "{3}", ""},
        // (replace) with an array variable is refused and shares.
        {"var a = {1, 2}\nvar c = {4}\nvar b = a\nb = *c\nvar r = a\n", "{1, 2}",
         "invalid operation: replace with array"},
        // rule 1: shared operands compare by node.
        {"var a = 1\nvar b = &a\nvar r = &a = &b\n", "1", ""},
        {"var a = 1\nvar b = 1\nvar r = &a = &b\n", "0", ""},
    };
    CheckRules(cases);
}

// ---------------------------------------------------------------------------
// Programs

TEST_F(InterpreterTest, CallForkGotoAndCollectedResults) {
    ScriptModule* module =
        Run("var log = \"\"\nvar got = 0\n"
            "quick: { var x = 1 }\n"
            "  log = log + \"q\"\n"
            "  x = x + 1\n"
            "  return\n"
            "slow:\n"
            "  sleep 1\n"
            "  log = log + \"s\"\n"
            "  return\n"
            "main:\n"
            "  call quick\n"
            "  log = log + \"m\"\n"
            "  call r = quick { .x = 5 }\n"
            "  got = r.x\n"
            "  call slow\n"
            "  log = log + \"e\"\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    // A call of a program that stops at once goes on in the same run.
    EXPECT_EQ(Str(module->GetGlobalString(TextRef("log")).View()), "qmq");
    EXPECT_EQ(module->GetGlobalNumber(TextRef("got")), 6.0f);
    now += 1.5;
    context->Update();
    EXPECT_EQ(Str(module->GetGlobalString(TextRef("log")).View()), "qmqse");
    EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
    EXPECT_EQ(module->instances.count, 0);
}

// A call, fork or goto whose block waits (a program it calls sleeps) holds
// the started program until the block ends: the updates meanwhile leave it
// alone, and it runs with every argument the block set. A block left by a
// break lets the program go, to run at the next update.
TEST_F(InterpreterTest, AStartedProgramWaitsForItsBlockToEnd) {
    struct Case {
        const char* start;  // main's statements
        const char* log;
    };
    const Case cases[] = {
        {"  call p { .a = 1\n    call q\n    .a = 3 }\n", "qp3"},
        {"  call x = p { .a = 1\n    call q\n    .a = 3 }\n  log = log + x.a\n", "qp33"},
        {"  fork p { .a = 1\n    call q\n    .a = 3 }\n", "qp3"},
        {"  goto p { .a = 1\n    call q\n    .a = 3 }\n", "qp3"},
        {"  call p { call q { call q } }\n", "qqp0"},
        {"  for i = 1 to 1\n    call p { .a = 1\n      call q\n      break }\n  end\n", "qp1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        context = std::make_unique<ScriptContext>();
        hooks.errors.clear();
        ScriptModule* module = Run(std::string("var log = \"\"\n"
                                               "q:\n"
                                               "  sleep 1\n"
                                               "  log = log + \"q\"\n"
                                               "  return\n"
                                               "p: { var a = 0 }\n"
                                               "  log = log + \"p\" + a\n"
                                               "  return\n"
                                               "main:\n") +
                                   c.start + "  return\n");
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        for (int update = 0; update < 4; ++update) {
            now += 1.0;
            context->Update();
        }
        EXPECT_EQ(Str(module->GetGlobalString(TextRef("log")).View()), c.log);
        EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
        EXPECT_EQ(module->instances.count, 0);
    }
}

// A loop left from inside a call's block skips the call: the started
// instance is let go as a fork's is, runs on its own at the next update and
// goes once it stops. Nothing holds it after that, whether the loop went on
// (the slot that held it is written again) or ended.
TEST_F(InterpreterTest, ALoopLeftFromACallsBlockLetsTheStartedProgramGo) {
    struct Case {
        const char* leave;  // the block's statement
        int32_t skipped;    // calls it skipped
        float runs;         // runs of p after the update
    };
    const Case cases[] = {
        {"continue", 3, 3.0f}, {"break", 1, 1.0f}, {"if i > 1\n      continue\n    end", 2, 3.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leave);
        context = std::make_unique<ScriptContext>();
        ScriptModule* module = Run(std::string("var runs = 0\n"
                                               "p: { var n = 0 }\n"
                                               "  runs = runs + 1\n"
                                               "  return\n"
                                               "m:\n"
                                               "  for i = 1 to 3\n"
                                               "    call p {\n    ") +
                                   c.leave + "\n    }\n  end\n  return\n");
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(module->RunProgram(TextRef("m")));
        // Each skipped call left its instance listed, and held by nothing.
        int32_t listed = 0;
        for (ProgramInstance* i = module->instances.head; i != nullptr; i = i->moduleLink.next) {
            if (i->IsStopped()) continue;
            ++listed;
            EXPECT_EQ(i->referenceCount, 0);
        }
        EXPECT_EQ(listed, c.skipped);
        context->Update();
        EXPECT_EQ(module->GetGlobalNumber(TextRef("runs")), c.runs);
        module->PurgeStopped();
        EXPECT_EQ(module->instances.count, 0);
        EXPECT_EQ(context->NodeCount(), 1);
        EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
    }
}

// A call result's name or a loop variable takes no array of its own: the
// assignment reports it as a move does, and the name's old result goes, its
// nodes released. A list that the assignment refused (a literal, a shared
// or replaced one) is released too, before a native's result (which clears
// its slot first) can take that slot over.
TEST_F(InterpreterTest, AFailedMoveIntoAContextSymbolLeavesNoNodes) {
    struct Case {
        const char* body;
        float got;
    };
    for (const Case& c : {
             Case{"  call r = p\n  call q = p { .x = 2 }\n  r = q\n  got = q.x\n", 2.0f},
             Case{"  call r = p\n  r = {1, 2}\n  got = f(3)\n", 30.0f},
             Case{"  call r = p\n  r = *{1, 2}\n  got = f(3)\n", 30.0f},
             Case{"  for i = 1 to 1\n    i = {4, 5}\n    got = f(3)\n    break\n  end\n", 30.0f},
         }) {
        hooks.errors.clear();
        ScriptModule* module = Run(std::string("var got = 0\np: { var x = 1 }\n  return\nm:\n") +
                                   c.body + "  return\n");
        ASSERT_NE(module, nullptr) << c.body;
        const int32_t nodes = context->NodeCount();
        ASSERT_TRUE(module->RunProgram(TextRef("m")));
        EXPECT_EQ(module->GetGlobalNumber(TextRef("got")), c.got) << c.body;
        ASSERT_EQ(hooks.errors.size(), 1u) << c.body;
        EXPECT_EQ(hooks.errors[0].rfind("move not supported: ", 0), 0u) << hooks.errors[0];
        EXPECT_EQ(context->NodeCount(), nodes) << c.body;
    }
}

// A call's result name used again from a nested block releases the first
// result only on that block's path: on the other path its slot keeps the
// result until the block that owns the name ends, and no other value is
// written over it meanwhile.
TEST_F(InterpreterTest, AResultNameReusedInANestedBlockLetsTheFirstResultGo) {
    const char* const programs[] = {
        "m:\n  call a = p\n  if n\n    call a = p\n  end\n  var z = {1, 2}\n  got = z[1]\n",
        "m:\n  call a = p\n  while n < 2\n    n = n + 1\n    call a = p\n  end\n"
        "  var z = {1, 2}\n  got = z[1]\n  call a = p\n  got = got + a.x\n",
        // The first call in the parameters, as the fuzz target found it.
        "m: { var k = 0\n call a = p }\n  if n\n    call a = p\n  end\n  var z = {k, 2}\n"
        "  got = z[1]\n",
    };
    for (const char* program : programs) {
        for (const float n : {0.0f, 1.0f}) {
            SCOPED_TRACE(program);
            SCOPED_TRACE(n);
            ScriptModule* module =
                Run(std::string("var got = 0\nvar n = ") + (n != 0.0f ? "1" : "0") +
                    "\np: { var x = 1 }\n  return\n" + program + "  return\n");
            ASSERT_NE(module, nullptr);
            const int32_t nodes = context->NodeCount();
            ASSERT_TRUE(module->RunProgram(TextRef("m")));
            EXPECT_GE(module->GetGlobalNumber(TextRef("got")), 2.0f);
            EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
            EXPECT_EQ(context->NodeCount(), nodes);
        }
    }
}

// Calls reuse the records of purged instances: every call still starts
// with its parameters' defaults and fresh variables, and results collected
// from a callee stay intact while later calls run in its record.
TEST_F(InterpreterTest, CallsReuseInstanceRecordsWithFreshVariables) {
    ScriptModule* module =
        Run("var result = 0\nvar trace = \"\"\nvar got = 0\n"
            "fib: { var n = 0\n var r = 0 }\n"
            "  if n < 2\n"
            "    r = n\n"
            "  else\n"
            "    call a = fib { .n = n - 1 }\n"
            "    call b = fib { .n = n - 2 }\n"
            "    r = a.r + b.r\n"
            "  end\n"
            "  return\n"
            "probe: { var p = 7 }\n"
            "  trace = trace + \"p\" + p\n"
            "  p = p + 100\n"
            "  return\n"
            "main:\n"
            "  call x = fib { .n = 15 }\n"
            "  call probe { .p = 1 }\n"
            "  call probe\n"
            "  call y = probe { .p = 2 }\n"
            "  call probe\n"
            "  result = x.r\n"
            "  got = y.p\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    for (int run = 0; run < 3; ++run) {
        module->SetGlobalString(TextRef("trace"), TextRef(""));
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        EXPECT_EQ(module->GetGlobalNumber(TextRef("result")), 610.0f);
        EXPECT_EQ(Str(module->GetGlobalString(TextRef("trace")).View()), "p1p7p2p7");
        EXPECT_EQ(module->GetGlobalNumber(TextRef("got")), 102.0f);
    }
    EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
    module->PurgeStopped();
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_GT(module->spareCount, 0);
    EXPECT_LE(module->spareCount, kMaxSpareInstances);
}

// A call's result array is the callee's public variables, whatever they
// hold: text before a number (its release reaches out, and the rest of the
// list still goes), a private variable cut off, a result kept past its
// cleanup, a result slot collected again on each pass.
TEST_F(InterpreterTest, CallResultsHoldWhatTheCalleeLeft) {
    struct Case {
        const char* source;
        const char* log;
    } cases[] = {
        {"var log = \"\"\np: { var s = \"a\"\n var b = 1 }\n  s = s + \"b\"\n  b = b + 1\n"
         "  return\nmain:\n  for i = 1 to 3\n    call x = p { .b = i }\n"
         "    log = log + x.s + x.b\n  end\n  return\n",
         "ab2ab3ab4"},
        {"var log = \"\"\np: { var a = 1 }\n  var k = a * 2\n  a = k + 1\n  return\n"
         "main:\n  for i = 1 to 3\n    call x = p { .a = i }\n    log = log + x.a\n  end\n"
         "  return\n",
         "357"},
        {"var log = \"\"\nvar kept = 0\np: { var a = 1\n var b = 2 }\n  b = a * 10\n  return\n"
         "main:\n  for i = 1 to 3\n    call x = p { .a = i }\n    kept = x\n  end\n"
         "  call y = p { .a = 7 }\n  log = log + kept.a + kept.b + y.b\n  return\n",
         "33070"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ScriptModule* module = Run(c.source);
        ASSERT_NE(module, nullptr);
        // Nodes left after each run: a second run leaves no more.
        int32_t nodes[2] = {0, 0};
        for (int run = 0; run < 2; ++run) {
            module->SetGlobalString(TextRef("log"), TextRef(""));
            ASSERT_TRUE(module->RunProgram(TextRef("main")));
            EXPECT_EQ(Str(module->GetGlobalString(TextRef("log")).View()), c.log);
            module->PurgeStopped();
            nodes[run] = module->context->nodes.Count();
        }
        EXPECT_EQ(nodes[1], nodes[0]);
        EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
        module->PurgeStopped();
        EXPECT_EQ(module->instances.count, 0);
    }
}

TEST_F(InterpreterTest, MissingProgramAndInvalidExpressionStop) {
    struct Case {
        std::vector<uint32_t> start;
        const char* error;
    } cases[] = {
        {{Op(kOpString), 1, 0}, "missing program: nothere"},
        {{Op(kOpNumber), 1, F(2.0f)}, "invalid program expression"},
    };
    for (const Case& c : cases) {
        hooks.errors.clear();
        std::vector<uint32_t> code = c.start;
        for (uint32_t w : {Op(kOpLoadProgram), 1u, Op(kOpNumber), 1u, F(7.0f), Op(kOpSetGlobal), 0u,
                           1u, Op(kOpEnd)}) {
            code.push_back(w);
        }
        ScriptModule* module = RunCode(code, 2, {"g"}, {"nothere"});
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(hooks.errors, std::vector<std::string>{c.error});
        EXPECT_EQ(Dump(module, "g"), "<0>");
        EXPECT_TRUE(module->instances.head->IsStopped());
    }
}

TEST_F(InterpreterTest, NativeCallsGoThroughTheHook) {
    ScriptModule* module = Run("var r = twice(4)\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(hooks.natives, std::vector<std::string>{"twice"});
    EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 40.0f);
}

// ---------------------------------------------------------------------------
// Modules and contexts

TEST_F(InterpreterTest, ModulesStartProgramsAndBindImports) {
    ScriptModule* lib =
        Load(CompileTestImage("var shared = 3\nvar ran = 0\nran = 1\n"
                              "helper:\n  shared = shared + 1\n  return\n",
                              "lib"));
    ASSERT_NE(lib, nullptr);
    ScriptModule* user =
        Load(CompileTestImage("import lib \"lib\"\n"
                              "var seen = lib.shared\n"
                              "call lib.helper\n"
                              "var after = lib.shared\n"));
    ASSERT_NE(user, nullptr);
    // A fake shell: script imports resolve to modules of the context.
    RunLoopHooks shell;
    shell.importContext = context.get();
    InstallScriptRunHooks(&shell);
    user->RunTopLevel();
    InstallScriptRunHooks(&hooks);
    EXPECT_TRUE(shell.errors.empty()) << shell.errors[0];
    // The imported module's top level ran before the importer used it.
    EXPECT_EQ(lib->GetGlobalNumber(TextRef("ran")), 1.0f);
    EXPECT_EQ(user->GetGlobalNumber(TextRef("seen")), 3.0f);
    EXPECT_EQ(user->GetGlobalNumber(TextRef("after")), 4.0f);
    EXPECT_EQ(lib->referenceCount, 2);
}

TEST_F(InterpreterTest, TableImportsLoadTheEmbeddedTableOncePerImage) {
    InstallTableValueServices();
    struct Shell : RunLoopHooks {
        void ResolveImport(ScriptModule& module, int32_t i) override {
            if (Str(module.image->Import(i).importer.View()) == "table") module.LoadTableImport(i);
            module.CheckImports(i);
        }
    } shell;
    InstallScriptRunHooks(&shell);
    ScriptImage* image =
        CompileTestImage("[doors] = table {\r\nfront 1\r\nback 2\r\n}\r\nvar all = doors\r\n");
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->ImportCount(), 1);
    ScriptModule* first = Load(image);
    ScriptModule* second = Load(image);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first->RunTopLevel();
    const int32_t entry = image->Import(0).tableEntry;
    DataTable* table = image->TableSlot(entry);
    ASSERT_NE(table, nullptr);
    const int32_t usesAfterFirst = table->useCount;
    second->RunTopLevel();
    InstallScriptRunHooks(&hooks);
    EXPECT_TRUE(shell.errors.empty()) << shell.errors[0];
    // One tree per image; each module holds its own uses of it.
    EXPECT_EQ(image->TableSlot(entry), table);
    EXPECT_EQ(table->useCount, 2 * usesAfterFirst - 1);
    // Two rows of two cells each.
    ASSERT_EQ(table->root.Count(), 2);
    ASSERT_EQ(table->root.ChildAt(1).Count(), 2);
    EXPECT_EQ(Str(table->root.ChildAt(1).ChildAt(0).value.text.View()), "back");
    EXPECT_EQ(table->root.ChildAt(1).ChildAt(1).value.number, 2.0f);
    ASSERT_EQ(image->Import(0).symbols.count, 1u);
    EXPECT_EQ(first->importValues[image->Import(0).firstSymbol].type, kScriptTable);
    EXPECT_EQ(Dump(second, "all").rfind("table", 0), 0u) << Dump(second, "all");
    // The table's nodes name it as their owner, so that whoever holds one
    // keeps the table alive past the modules and their image.
    EXPECT_EQ(table->root.owner, table);
    EXPECT_EQ(table->root.ChildAt(1).ChildAt(0).owner, table);
    ScriptServices().addRefTable(&table->root.ChildAt(1));
    ReleaseHeld();
    context.reset();
    EXPECT_EQ(table->useCount, 1);
    EXPECT_EQ(Str(table->root.ChildAt(1).ChildAt(0).value.text.View()), "back");
    ScriptServices().releaseTable(&table->root.ChildAt(1));
}

TEST_F(InterpreterTest, GlobalsByNameAndClearData) {
    ScriptModule* module = Run("var n = 4\nvar s = \"x\"\nvar later\nlater = 2\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 4.0f);
    EXPECT_EQ(Str(module->GetGlobalString(TextRef("s")).View()), "x");
    EXPECT_EQ(Str(module->GetGlobalString(TextRef("n")).View()), "");
    EXPECT_EQ(module->SetGlobalString(TextRef("missing"), TextRef("y")), -1);
    module->SetGlobalNumber(TextRef("n"), 9.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 9.0f);
    EXPECT_FALSE(module->HasProgram(TextRef("nope")));
    EXPECT_EQ(module->StartProgram(TextRef("nope")), nullptr);
    EXPECT_FALSE(module->RunProgram(TextRef("nope")));
    module->ClearData();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 4.0f);
    EXPECT_EQ(Dump(module, "later"), "2");
}

TEST_F(InterpreterTest, HandlerReferencesBindArguments) {
    ScriptModule* module = Run("var got = 0\nh: { var k = 1 }\n  got = k\n  return\n");
    ASSERT_NE(module, nullptr);
    ScriptHandlerRef empty;
    EXPECT_EQ(empty.Start(), nullptr);
    EXPECT_EQ(empty.ParameterIndex(TextRef("k")), -1);
    ScriptHandlerRef handler;
    handler.Set(module, module->image->FindProgram(TextRef("h")));
    EXPECT_EQ(handler.ParameterIndex(TextRef("k")), 0);
    ASSERT_TRUE(handler.arguments.Resize(1));
    handler.arguments[0].name.AssignRef(TextRef("k"));
    ScriptValueNode* node = ScriptValueNode::NewElementNode(&handler.arguments[0], &context->nodes);
    node->type = kScriptNumber;
    node->number = 8.0f;
    EXPECT_TRUE(module->CallHandler(handler));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("got")), 8.0f);
    ScriptHandlerRef copy;
    copy.CopyFrom(handler, context.get());
    node->number = 1.0f;  // the copy has its own node
    EXPECT_TRUE(module->CallHandler(copy));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("got")), 8.0f);
    EXPECT_EQ(module->referenceCount, 3);
}

// A reference taken from a program value, and a copy of it, hold copies of
// the bound arguments with their contents: an array argument keeps its
// elements.
TEST_F(InterpreterTest, HandlerReferencesCopyArrayArguments) {
    ScriptModule* module =
        Run("var got = 0\nvar sum = 0\nvar hp = program h {.k = {5, 6, 7}}\n"
            "h: { var k = 0 }\n  got = k.count\n  sum = k[0] + k[2]\n  return\n");
    ASSERT_NE(module, nullptr);
    ScriptHandlerRef handler;
    handler.AssignFromNode(module->FindVariable(TextRef("hp"))->node, context.get());
    ASSERT_EQ(handler.arguments.count, 1);
    ScriptHandlerRef copy;
    copy.CopyFrom(handler, context.get());
    // Each reference has its own copy of the argument, elements included.
    ASSERT_EQ(copy.arguments.count, 1);
    const ScriptValueNode* original = handler.arguments[0].node;
    const ScriptValueNode* copied = copy.arguments[0].node;
    ASSERT_NE(copied, original);
    ASSERT_EQ(copied->elements.count, 3);
    EXPECT_NE(copied->elements[0].node, original->elements[0].node);
    for (const ScriptHandlerRef* reference : {&handler, &copy}) {
        module->SetGlobalNumber(TextRef("got"), 0.0f);
        EXPECT_TRUE(module->CallHandler(*reference));
        EXPECT_EQ(module->GetGlobalNumber(TextRef("got")), 3.0f);
        EXPECT_EQ(module->GetGlobalNumber(TextRef("sum")), 12.0f);
    }
    EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
    handler.Clear();
    copy.Clear();
}

// A handler started in a module whose top level has not run runs it
// first, once, as every other start does: the program sees the globals the
// top level set.
TEST_F(InterpreterTest, AHandlerStartRunsTheTopLevelFirst) {
    ScriptModule* module = Load(CompileTestImage(
        "var tops = 0\nvar seen = 0\ntops = tops + 1\nh:\n  seen = tops\n  return\n"));
    ASSERT_NE(module, nullptr);
    module->clock = &now;
    ScriptHandlerRef handler;
    handler.Set(module, module->image->FindProgram(TextRef("h")));
    for (int start = 0; start < 2; ++start) {
        ProgramInstance* instance = handler.Start();
        ASSERT_NE(instance, nullptr);
        EXPECT_NE(module->flags & kModuleTopLevelStarted, 0u);
        EXPECT_EQ(module->GetGlobalNumber(TextRef("tops")), 1.0f);
        instance->Resume();
        EXPECT_EQ(module->GetGlobalNumber(TextRef("seen")), 1.0f);
    }
    EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
}

TEST_F(InterpreterTest, InstanceOverflowMakesNoInstance) {
    ScriptModule* module = Run("w:\n  sleep 100\n  return\n");
    ASSERT_NE(module, nullptr);
    for (int i = 0; i <= kMaxModuleInstances; ++i) {
        ASSERT_NE(module->StartProgram(TextRef("w")), nullptr);
    }
    EXPECT_TRUE(hooks.errors.empty());
    EXPECT_EQ(module->StartProgram(TextRef("w")), nullptr);
    EXPECT_EQ(hooks.errors, std::vector<std::string>{"commandState overflow"});
    EXPECT_EQ(hooks.hookLines.size(), 1u);
}

TEST_F(InterpreterTest, SceneEndDropsModulesAndCollectsNodes) {
    ScriptContext outer;
    context->outer = &outer;
    ScriptModule* module = Run("var a = {1, 2}\nw:\n  sleep 100\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_NE(module->StartProgram(TextRef("w")), nullptr);
    EXPECT_GT(context->nodes.Count(), 0);
    // A node someone else still holds survives into the outer context.
    ScriptValueNode* kept = module->FindVariable(TextRef("a"))->node->elements[0].node;
    ++kept->referenceCount;
    ReleaseHeld();
    context->DropModules();
    EXPECT_EQ(context->modules.count, 0);
    EXPECT_EQ(context->released.count, 0);
    context->CollectNodes();
    EXPECT_TRUE(context->nodes.IsEmpty());
    EXPECT_EQ(outer.nodes.Count(), 1);
    EXPECT_EQ(kept->number, 1.0f);
    kept->Release();
    EXPECT_TRUE(outer.nodes.IsEmpty());
}

// A called program whose variable holds its own instance is kept by that
// cycle past the scene end's drop of its module: the drop stops it with the
// variables its caller never collected, and only the node collection lets
// it go. Until then it keeps its module, which its stop reads.
TEST_F(InterpreterTest, AnInstanceInACycleKeepsItsDroppedModule) {
    ScriptModule* module =
        Run("p: { var me = 0 }\n  sleep 100\n  return\n"
            "m:\n  call r = p { .me = . }\n  return\n");
    ASSERT_NE(module, nullptr);
    ProgramInstance* caller = module->StartProgram(TextRef("m"));
    ASSERT_NE(caller, nullptr);
    caller->Resume();
    ASSERT_NE(caller->waitsFor, nullptr);
    ScriptImage* image = module->image;
    image->AddRef();
    ReleaseHeld();
    context->DropModules();
    EXPECT_EQ(context->released.count, 1);
    EXPECT_EQ(module->referenceCount, 1);
    context->CollectNodes();
    EXPECT_TRUE(context->nodes.IsEmpty());
    EXPECT_EQ(context->released.count, 0);
    // The module went, and its reference on the image with it.
    EXPECT_EQ(image->Release(), 0);
    EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
}

TEST_F(InterpreterTest, UpdateFreesUnreferencedEmptyModules) {
    ScriptModule* module = Run("w:\n  sleep 1\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("w")));
    ReleaseHeld();
    context->Update();
    // Still running: kept.
    EXPECT_EQ(context->modules.count, 1);
    now += 2.0;
    context->Update();
    EXPECT_EQ(context->modules.count, 0);
}

// A global that holds a stopped instance of the module's own program keeps
// the module only through that instance: once nothing else holds it, the
// update drops it all the same, and the instance with it.
TEST_F(InterpreterTest, UpdateFreesAModuleThatOnlyItsOwnInstanceHolds) {
    ScriptModule* module = Run("var g = 0\np:\n  return\nm:\n  call p { g = . }\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("m")));
    module->PurgeStopped();
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_EQ(module->instanceHolds, 1);
    ReleaseHeld();
    context->Update();
    EXPECT_EQ(context->modules.count, 0);
    EXPECT_EQ(context->released.count, 0);
    EXPECT_TRUE(context->nodes.IsEmpty());
    EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
}

// Results and messages of instructions on values they do not take: each
// case runs on its own and leaves g0, g1, ... and the errors.
TEST_F(InterpreterTest, InstructionEdgeResultsAndMessages) {
    struct Case {
        const char* what;
        std::vector<uint32_t> code;
        std::vector<std::string> dumps;
        std::vector<std::string> errors;
    } cases[] = {
        // clang-format off
        {"28 non-number",
         {Op(kOpVector), 1, 2, Op(kOpString), 2, 0, Op(kOpSetComponent), 1, 2, 0,
          Op(kOpSetGlobal), 0, 1},
         {"<0>"}, {"value not a number: \"ab\""}},
        {"28 on number",
         {Op(kOpNumber), 1, F(3), Op(kOpNumber), 2, F(4), Op(kOpSetComponent), 1, 2, 0,
          Op(kOpSetGlobal), 0, 1},
         {"3"}, {}},
        {"130 str",
         {Op(kOpString), 2, 0, Op(kOpNumber), 1, F(3), Op(kOpTimeout), 1, 2,
          Op(kOpSetGlobal), 0, 1},
         {"<0>"}, {"invalid operation: sleep str"}},
        {"130 after sleep 0",
         {Op(kOpNumber), 2, F(0), Op(kOpSleep), 2,
          Op(kOpNumber), 2, F(0), Op(kOpTimeout), 1, 2, Op(kOpSetGlobal), 0, 1,
          Op(kOpNumber), 2, F(1), Op(kOpTimeout), 1, 2, Op(kOpSetGlobal), 1, 1},
         {"1", "0"}, {}},
        {"133 temporary array",
         {Op(kOpArray), 2, 2, Op(kOpNumber), 3, F(1), Op(kOpSetListElement), 2, 0, 3, W(-1),
          Op(kOpNumber), 1, F(5), Op(kOpMove), 1, 2, Op(kOpSetGlobal), 0, 1, Op(kOpRelease), 2},
         {"<0>"}, {"move not supported: {1, <0>}"}},
        {"unary 1 + str",
         {Op(kOpString), 2, 0, Op(kOpNumber), 1, F(1), Op(kOpUnary), 1, kOperatorIncrement, 2,
          Op(kOpSetGlobal), 0, 1},
         {"<0>"}, {"invalid operation: 1 +str"}},
        {"unary hook",
         {Op(kOpNumber), 2, F(2), Op(kOpUnary), 1, kOperatorHook, 2, Op(kOpSetGlobal), 0, 1},
         {"<0>"}, {}},
        {"unary signal",
         {Op(kOpString), 2, 0, Op(kOpUnary), 1, kOperatorSignal, 2, Op(kOpSetGlobal), 0, 1},
         {"1"}, {}},
        {"11 component past the count",
         {Op(kOpVector), 2, 2, Op(kOpNumber), 3, F(7), Op(kOpSetComponent), 2, 3, 1,
          Op(kOpConstIndex), 1, 2, 1, 0, Op(kOpSetGlobal), 0, 1,
          Op(kOpConstIndex), 1, 2, 2, 0, Op(kOpSetGlobal), 1, 1},
         {"7", "<0>"}, {}},
        {"8 count of a number",
         {Op(kOpNumber), 2, F(2), Op(kOpNumber), 1, F(9), Op(kOpCount), 1, 2,
          Op(kOpSetGlobal), 0, 1},
         {"<0>"}, {}},
        {"8 count of a vector",
         {Op(kOpVector), 2, 3, Op(kOpCount), 1, 2, Op(kOpSetGlobal), 0, 1},
         {"3"}, {}},
        {"empty operand",
         {Op(kOpNumber), 2, F(2), Op(kOpEmpty), 3,
          Op(kOpBinary), 1, kOperatorAnd, 2, 3, Op(kOpSetGlobal), 0, 1,
          Op(kOpBinary), 1, kOperatorOr, 3, 2, Op(kOpSetGlobal), 1, 1,
          Op(kOpBinary), 1, kOperatorEqual, 3, 2, Op(kOpSetGlobal), 2, 1},
         {"<0>", "1", "0"}, {}},
        {"numbers, no operator 515",
         {Op(kOpNumber), 2, F(2), Op(kOpBinary), 1, 515, 2, 2, Op(kOpSetGlobal), 0, 1},
         {"<0>"}, {}},
        {"str + num, num + str",
         {Op(kOpString), 2, 0, Op(kOpNumber), 3, F(3.9f),
          Op(kOpBinary), 1, kOperatorAdd, 2, 3, Op(kOpSetGlobal), 0, 1,
          Op(kOpBinary), 1, kOperatorAdd, 3, 2, Op(kOpSetGlobal), 1, 1},
         {"\"ab3\"", "<0>"}, {"invalid operation: num+str"}},
        {"vectors of unequal counts",
         {Op(kOpVector), 2, 1, Op(kOpVector), 3, 2,
          Op(kOpBinary), 1, kOperatorAdd, 2, 3, Op(kOpSetGlobal), 0, 1,
          Op(kOpBinary), 1, kOperatorNotEqual, 2, 3, Op(kOpSetGlobal), 1, 1,
          Op(kOpBinary), 1, kOperatorAnd, 2, 3, Op(kOpSetGlobal), 2, 1},
         {"(0)", "1", "1"}, {}},
        {"21 then 27",
         {Op(kOpProgram), 1, 0, Op(kOpSetElementCount), 1, 2, Op(kOpNumber), 2, F(4),
          Op(kOpSetListElement), 1, 1, 2, 1, Op(kOpSetGlobal), 0, 1,
          Op(kOpCount), 3, 1, Op(kOpSetGlobal), 1, 3, Op(kOpRelease), 1},
         {"program [raw.script].{<0>, ab: 4}", "<0>"}, {}},
        {"42 missing",
         {Op(kOpNumber), 1, F(3), Op(kOpNumber), 2, F(3), Op(kOpInstanceVar), 1, 2, 1,
          Op(kOpSetGlobal), 0, 1},
         {"<0>"}, {"missing variable: ab"}},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hooks.errors.clear();
        std::vector<uint32_t> code = c.code;
        code.push_back(Op(kOpEnd));
        ScriptModule* module = RunCode(code, 5, {"g0", "g1", "g2"}, {"ab", "ab"});
        ASSERT_NE(module, nullptr);
        for (size_t i = 0; i < c.dumps.size(); ++i) {
            EXPECT_EQ(Dump(module, ("g" + std::to_string(i)).c_str()), c.dumps[i]) << i;
        }
        EXPECT_EQ(hooks.errors, c.errors);
    }
}
}  // namespace
