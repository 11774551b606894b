// The run loop's short ways through common instructions: reports, hooks and
// natives see the line, code position and step count of the instruction
// that calls out; element reads and writes, local declarations, releases
// and instance variable stores give what the general path gives in their
// edge cases; cached variable lookups by name reach their own variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/message_sink.h"
#include "runtime/base/mspace.h"
#include "runtime/base/text_builder.h"
#include "script/compiler/bytecode_listing.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/source_message.h"
#include "script/library/builtin_functions.h"
#include "script/vm/native_function.h"
#include "script/vm/opcodes.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_error_hooks.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_slice.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"
#include "script_image_maker.h"
#include "support/script_compile.h"
#include "support/script_report_recorder.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::Str;

// Where an instance stood when it called out of the run loop.
struct Seen {
    std::string what;
    int32_t line;      // instance.line
    int32_t codeLine;  // the line of the word instance.code points at
    int32_t steps;     // instance.stepCounter
    // Words from the program's first to instance.lineStart (-1 for none).
    int32_t lineStart;
};

// Two runs of one script (untraced and traced) that probe the same points
// with the same line, line start and steps.
void ExpectSameProbes(const std::vector<Seen>& a, const std::vector<Seen>& b) {
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].line, b[i].line) << i;
        EXPECT_EQ(a[i].lineStart, b[i].lineStart) << i;
        EXPECT_EQ(a[i].steps, b[i].steps) << i;
    }
}

Seen SeenAt(ProgramInstance& instance, std::string what) {
    const uint32_t* first =
        instance.programIndex >= 0 ? instance.image->ProgramCode(instance.programIndex) : nullptr;
    return {std::move(what), instance.line,
            instance.code != nullptr ? CodeWordLine(*instance.code) : -2, instance.stepCounter,
            instance.lineStart != nullptr && first != nullptr ? int32_t(instance.lineStart - first)
                                                              : -1};
}

// Words from program p's first to its first instruction on line; -1 when
// no instruction is on it.
int32_t FirstWordOfLine(const ScriptImage& image, int32_t program, int32_t line) {
    const uint32_t* code = image.ProgramCode(program);
    for (int32_t at = 0;;) {
        if (CodeWordLine(code[at]) == line) return at;
        const int32_t length = ListedInstructionLength(CodeWordOpcode(code[at]));
        if (length <= 0) return -1;
        at += length;
    }
}

std::vector<Seen>* g_probes = nullptr;

// Probe(x): records where its caller stands.
int32_t Probe(NativeCall* call) {
    if (g_probes != nullptr) g_probes->push_back(SeenAt(*call->caller, "probe"));
    return 0;
}

const NativeFunctionRecord kProbe[] = {{Probe, 0, "Probe", {kArgAny | kArgOptional}}};

// The shell's error hooks, recording what each report and each debugger
// call sees; the debugger hook stops the instance at one line when asked.
class Hooks : public test_support::DebuggerHooks {
public:
    using DebuggerHooks::DebuggerHooks;
    void ReportError(ProgramInstance& instance, TextRef message) override {
        errors.push_back(SeenAt(instance, Str(message)));
        DebuggerHooks::ReportError(instance, message);
    }
    void DebuggerHook(ProgramInstance& instance) override {
        traced.push_back(SeenAt(instance, "hook"));
        if (instance.line == stopAtLine) instance.Stop();
        if (instance.line == clearAtLine) instance.ClearDebug();
        DebuggerHooks::DebuggerHook(instance);
    }
    std::vector<std::string> ErrorTexts() const {
        std::vector<std::string> out;
        for (const Seen& seen : errors) out.push_back(seen.what);
        return out;
    }
    std::vector<Seen> errors;
    std::vector<Seen> traced;
    int32_t stopAtLine = -100;
    int32_t clearAtLine = -100;
};

class SpeedPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallModuleServices();
        RegisterCoreScriptClasses();
        RegisterDebugFunctions(table_);
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(), kProbe, int32_t(std::size(kProbe))));
        InstallScriptRunHooks(&hooks_);
        g_probes = &probes_;
    }
    void TearDown() override {
        g_probes = nullptr;
        hooks_.ReleaseWatchedNodes();
        context_.reset();
        InstallScriptRunHooks(nullptr);
        ResetScriptValueServices();
    }

    ScriptModule* Load(const std::string& source, uint32_t flags = kModuleNamed,
                       const std::string& path = "w.script") {
        ScriptModule* module = test_support::LoadTestModule(*context_, source, path, flags);
        if (module != nullptr) module->clock = &now_;
        return module;
    }
    ScriptModule* Run(const std::string& source, uint32_t flags = kModuleNamed) {
        ScriptModule* module = Load(source, flags);
        if (module != nullptr) module->RunTopLevel();
        return module;
    }
    static std::string Dump(ScriptModule* module, const char* name) {
        ScriptElementSlot* slot = module->FindVariable(TextRef(name));
        if (slot == nullptr) return "(no variable)";
        ScriptValue value;
        value.BindVariable(slot);
        return Str(ScriptValue::DumpText(value).View());
    }
    // The watch notices, without their sources.
    std::vector<std::string> Notices() const {
        std::vector<std::string> out;
        for (const test_support::Line& line : out_.lines) {
            if (line.flags != kScriptReportNotice) continue;
            const size_t colon = line.text.find(": ");
            const bool sourced = line.text.rfind("w.script ", 0) == 0 && colon != std::string::npos;
            out.push_back(sourced ? line.text.substr(colon + 2) : line.text);
        }
        return out;
    }

    test_support::RecordingSink out_;
    MessageSink_script sink_{&out_};
    NativeModuleTable table_;
    Hooks hooks_{table_, &sink_};
    std::vector<Seen> probes_;
    std::unique_ptr<ScriptContext> context_ = std::make_unique<ScriptContext>();
    double now_ = 100.0;
};

// Instructions of each program of the image as its listing shows them: the
// lines that start with a code offset, per program in image order.
std::vector<int32_t> ListedInstructions(const ScriptImage& image) {
    TextBuilder out;
    ListImage(image, out, TextRef());
    const std::string text = Str(out.Text());
    std::vector<int32_t> counts(1, 0);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("endblock", 0) == 0) {
            counts.push_back(0);
        } else if (line.size() > 4 && std::all_of(line.begin(), line.begin() + 4, [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                   })) {
            ++counts.back();
        }
    }
    counts.pop_back();
    return counts;
}

uint32_t F(float x) {
    return std::bit_cast<uint32_t>(x);
}

// ---------------------------------------------------------------------------
// Where the loop stands when it calls out

// Plain instructions on earlier lines leave nothing stale behind: the
// report, the native and the hook see the failing or calling instruction's
// line, code and step count.
TEST_F(SpeedPathsTest, CallsOutSeeTheLineAndCodeOfTheirInstruction) {
    struct Case {
        const char* source;
        const char* error;  // "" for the probe
        int32_t line;
    } cases[] = {
        // An element read past the end, after reads, sums and stores.
        {"var a = {1, 2}\nvar b = 1\nvar c = b + 1\nvar d = c * 2\nvar r = a[c]\n",
         "invalid array index: 2", 4},
        // The operators' own reports.
        {"var s = \"x\"\nvar n = 1\nn = n + 1\n\nvar r = s - n\n", "invalid operation: str-num", 4},
        {"var s = \"x\"\nvar k = 1\nk = k + 1\nvar r = -s\n", "invalid operation: -str", 3},
        // After a loop of plain instructions.
        {"var a = {1, 2}\nvar i = 0\nwhile i < 5\n  i = i + 1\nend\nvar r = a[i]\n",
         "invalid array index: 5", 5},
        // Inside a called program, then back in the caller.
        {"var k = 1\ncall p\nk = k + 1\nvar y = k\n"
         "p:\n  var q = 1\n  q = q + 1\n  var z = -\"a\"\n  return\n",
         "invalid operation: -str", 7},
        // A native.
        {"var k = 1\nk = k + 1\nvar j = k * 3\nProbe(k)\n", "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        hooks_.errors.clear();
        probes_.clear();
        ScriptModule* module = Run(c.source);
        ASSERT_NE(module, nullptr);
        const std::vector<Seen>& seen = c.error[0] != 0 ? hooks_.errors : probes_;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].what, c.error[0] != 0 ? c.error : "probe");
        EXPECT_EQ(seen[0].line, c.line);
        EXPECT_EQ(seen[0].codeLine, c.line);
    }
}

// The line start an instance keeps is the first word of its current line,
// however far into the line the loop got before it called out (the
// debugger lists the current line from there).
TEST_F(SpeedPathsTest, CallsOutSeeTheStartOfTheirLine) {
    struct Case {
        const char* source;
        int32_t line;
    } cases[] = {
        // The element read is the third instruction of its line.
        {"var a = {1, 2}\nvar b = 1\nvar c = b + 1\nvar d = c * 2\nvar r = a[c]\n", 4},
        {"var s = \"x\"\nvar n = 1\nn = n + 1\n\nvar r = s - n\n", 4},
        {"var k = 1\nk = k + 1\nvar j = k * 3\nProbe(k)\n", 3},
        // A second call out on the same line.
        {"var k = 1\nvar j = k * 3\nProbe(k) + -\"x\"\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        hooks_.errors.clear();
        probes_.clear();
        ScriptModule* module = Run(c.source);
        ASSERT_NE(module, nullptr);
        const int32_t expected = FirstWordOfLine(*module->image, 0, c.line);
        ASSERT_GE(expected, 0);
        std::vector<Seen> seen = probes_;
        seen.insert(seen.end(), hooks_.errors.begin(), hooks_.errors.end());
        ASSERT_FALSE(seen.empty());
        for (const Seen& s : seen) {
            EXPECT_EQ(s.line, c.line) << s.what;
            EXPECT_EQ(s.lineStart, expected) << s.what;
        }
    }
}

// The caller's report after its callee returned carries the caller's line.
TEST_F(SpeedPathsTest, ReportsAfterACallCarryTheCallersLine) {
    ScriptModule* module =
        Run("var k = 1\ncall p\nk = k + 1\nvar y = -\"b\"\n"
            "p:\n  var q = 1\n  q = q + 1\n  var z = -\"a\"\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(hooks_.errors.size(), 2u);
    EXPECT_EQ(hooks_.errors[0].line, 7);
    EXPECT_EQ(hooks_.errors[1].line, 3);
    EXPECT_EQ(hooks_.errors[1].codeLine, 3);
}

// A straight run counts every instruction it executes, the ones that call
// out and the ones that do not: the instance's and the module's counters
// both equal the instructions listed (the top level's end is not listed).
// At each report the count includes the reporting instruction.
TEST_F(SpeedPathsTest, StepCountsEqualTheExecutedInstructions) {
    const std::string source =
        "var a = {1, 2}\n"
        "var b = 1\n"
        "var c = b + 1\n"
        "var s = \"x\" + \"y\"\n"
        "Probe(c)\n"
        "var r = a[c]\n"
        "var v = (1, 2)\n"
        "a[0] = c * 2\n"
        "main:\n"
        "  var k = 3\n"
        "  k = k + b\n"
        "  Probe(k)\n"
        "  c = k\n"
        "  return\n";
    ScriptModule* module = Load(source);
    ASSERT_NE(module, nullptr);
    const std::vector<int32_t> listed = ListedInstructions(*module->image);
    ASSERT_EQ(listed.size(), 2u);
    const int32_t top = listed[0] + 1;
    module->RunTopLevel();
    EXPECT_EQ(module->stepCounter, top);
    ASSERT_EQ(module->instances.count, 1);
    EXPECT_EQ(module->instances.head->stepCounter, top);

    // Every step up to the probe and to the report, counted as the loop
    // runs: each is the instruction's own index in the run plus one.
    ASSERT_EQ(probes_.size(), 1u);
    ASSERT_EQ(hooks_.errors.size(), 1u);
    EXPECT_EQ(hooks_.errors[0].what, "invalid array index: 2");
    EXPECT_GT(probes_[0].steps, 0);
    EXPECT_GT(hooks_.errors[0].steps, probes_[0].steps);
    EXPECT_LT(hooks_.errors[0].steps, top);

    ProgramInstance* main = module->StartProgram(TextRef("main"));
    ASSERT_NE(main, nullptr);
    main->Resume();
    EXPECT_TRUE(main->IsStopped());
    EXPECT_EQ(main->stepCounter, listed[1]);
    EXPECT_EQ(module->stepCounter, top + listed[1]);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("c")), 4.0f);
}

// A called program's leading declarations of constants and its start run
// without the loop when nothing traces them: they count as their
// instructions, for the module and for what the callee's probe sees.
TEST_F(SpeedPathsTest, CalledHeadersCountTheirInstructions) {
    ScriptModule* module = Load(
        "var r = 0\n"
        "p: { var a = 1\n var b = 2\n var c = \"x\" }\n"
        "  r = a + b\n"
        "  Probe(r)\n"
        "  return\n"
        "main:\n"
        "  call p { .a = 5 }\n"
        "  return\n");
    ASSERT_NE(module, nullptr);
    const std::vector<int32_t> listed = ListedInstructions(*module->image);
    ASSERT_EQ(listed.size(), 3u);
    module->RunTopLevel();
    const int32_t before = module->stepCounter;
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    EXPECT_EQ(module->stepCounter - before, listed[1] + listed[2]);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 7.0f);
    // The text declaration goes back to the loop. The probe is p's
    // third-last instruction: a release and the return follow it.
    ASSERT_EQ(probes_.size(), 1u);
    EXPECT_EQ(probes_[0].steps, listed[1] - 2);
    EXPECT_EQ(probes_[0].line, 5);
    EXPECT_TRUE(hooks_.errors.empty());
}

// The step count a report sees, against a hand count of the listing:
// var b = 1 is two instructions (number, store), var c = b + 1 four (read,
// number, add, store), var s = "x" two, and the subtraction that reports
// is the third of its line (read, read, subtract).
TEST_F(SpeedPathsTest, AReportSeesTheStepsUpToItsInstruction) {
    ScriptModule* module = Load("var b = 1\nvar c = b + 1\nvar s = \"x\"\nvar r = s - c\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    ASSERT_EQ(hooks_.errors.size(), 1u);
    EXPECT_EQ(hooks_.errors[0].steps, 11);
    EXPECT_EQ(hooks_.errors[0].line, 3);
}

// Slice checks still read the steps of every instruction between them:
// with plain instructions in the loop, the run ends at the first check
// that sees more than 1024 steps.
TEST_F(SpeedPathsTest, SliceChecksCountThePlainInstructionsBetweenThem) {
    // g = 0; loop: check; V1 = 1; V2 = V2 + V1; g = V2; jump loop.
    const std::vector<uint32_t> code = {Op(kOpNumber),
                                        2,
                                        F(0.0f),
                                        Op(kOpSliceCheck),
                                        Op(kOpNumber),
                                        1,
                                        F(1.0f),
                                        Op(kOpBinary),
                                        2,
                                        uint32_t(kOperatorAdd),
                                        2,
                                        1,
                                        Op(kOpSetGlobal),
                                        0,
                                        2,
                                        Op(kOpJump),
                                        uint32_t(-13),
                                        Op(kOpEnd)};
    ImagePlan plan;
    plan.path = "slice.script";
    plan.globals = {"g"};
    ImagePlan::Program top;
    top.bufferSize = 3;
    top.code = code;
    plan.programs.push_back(top);
    int32_t size = 0;
    void* block = MakeScriptImage(plan, &size);
    ScriptImage* image = ScriptImage::FromBlock(block, uint64_t(size));
    ASSERT_NE(image, nullptr);
    ScriptModule* module = context_->CreateModule(image, kModuleNamed);
    ASSERT_NE(module, nullptr);
    ProgramInstance* instance = module->CreateProgramInstance(0, nullptr);
    ASSERT_NE(instance, nullptr);
    ScriptSlice slice;
    slice.limit = 0.0f;
    slice.timer.Start();
    slice.Add(instance);
    instance->slice = &slice;

    instance->Execute(false);
    // Check j sees 1 + 5 (j - 1) + 1 steps: j = 206 is the first past 1024.
    EXPECT_EQ(module->stepCounter, 1027);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("g")), 205.0f);
    EXPECT_NE(instance->flags & kInstanceSliceWait, 0u);
    EXPECT_EQ(slice.expiryCount, 1);
    EXPECT_EQ(instance->stepCounter, 0);

    // The expired slice ends the next run at its first check.
    instance->flags &= ~kInstanceSliceWait;
    instance->Execute(false);
    EXPECT_EQ(module->stepCounter, 1027 + 5);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("g")), 206.0f);

    instance->Stop();
    slice.timer.Stop();
}

// ---------------------------------------------------------------------------
// Line trace switched on by the script

TEST_F(SpeedPathsTest, TraceFromADirectiveCallsTheHookOncePerNewLine) {
    ScriptModule* module =
        Run("var a = 1\n"
            "var b = 2\n"
            "debug_trace\n"
            "var c = 3\n"
            "c = c + 1\n"
            "var d = c\n");
    ASSERT_NE(module, nullptr);
    std::vector<int32_t> lines;
    for (const Seen& seen : hooks_.traced) {
        EXPECT_EQ(seen.codeLine, seen.line);
        EXPECT_EQ(seen.lineStart, FirstWordOfLine(*module->image, 0, seen.line));
        lines.push_back(seen.line);
    }
    // The directive itself, then each line after it once.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<int32_t>(lines.begin(), lines.begin() + 4),
              (std::vector<int32_t>{2, 3, 4, 5}));
    // The end of the code, when it sits on a line of its own, is the last.
    for (size_t i = 4; i < lines.size(); ++i) EXPECT_GT(lines[i], 5);
    EXPECT_LE(lines.size(), 5u);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("d")), 4.0f);
}

// A hook that stops the instance at a line ends the run there: the line's
// first instruction has run when the hook is called, none after it does.
TEST_F(SpeedPathsTest, AHookThatStopsTheInstanceEndsTheRunAtThatLine) {
    hooks_.stopAtLine = 4;
    ScriptModule* module =
        Run("var a = 1\n"
            "debug_trace\n"
            "var b = 2\n"
            "b = b + 1\n"
            "a = 7\n"
            "b = 9\n");
    ASSERT_NE(module, nullptr);
    std::vector<int32_t> lines;
    for (const Seen& seen : hooks_.traced) lines.push_back(seen.line);
    EXPECT_EQ(lines, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("a")), 1.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("b")), 3.0f);
    ASSERT_EQ(module->instances.count, 1);
    EXPECT_TRUE(module->instances.head->IsStopped());
    // "a = 7" is two instructions: the hook came before the first, which
    // ran; its store, "b = 9" (two) and the end (one) did not.
    const std::vector<int32_t> listed = ListedInstructions(*module->image);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(module->stepCounter, listed[0] + 1 - 4);
}

// A hook that turns the trace off (the debugger's "go on") is not called
// again in that run; the run goes on to its end.
TEST_F(SpeedPathsTest, AHookThatClearsTheTraceIsNotCalledAgain) {
    hooks_.clearAtLine = 3;
    ScriptModule* module =
        Run("var a = 1\n"
            "debug_trace\n"
            "var b = 2\n"
            "b = b + 1\n"
            "a = 7\n"
            "b = b + 9\n");
    ASSERT_NE(module, nullptr);
    std::vector<int32_t> lines;
    for (const Seen& seen : hooks_.traced) lines.push_back(seen.line);
    EXPECT_EQ(lines, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("a")), 7.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("b")), 12.0f);
    const std::vector<int32_t> listed = ListedInstructions(*module->image);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(module->stepCounter, listed[0] + 1);
}

// A program started with trace on by its caller traces from its first
// line; its caller goes on tracing after the call.
TEST_F(SpeedPathsTest, TraceIsInheritedByCalledPrograms) {
    ScriptModule* module =
        Run("debug_trace\n"
            "var k = 1\n"
            "call p\n"
            "k = k + 1\n"
            "p:\n"
            "  var q = 1\n"
            "  q = q + 1\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    std::vector<int32_t> lines;
    for (const Seen& seen : hooks_.traced) lines.push_back(seen.line);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(std::vector<int32_t>(lines.begin(), lines.begin() + 3),
              (std::vector<int32_t>{0, 1, 2}));
    // p's lines come between the call's and the next.
    const auto callee = std::find(lines.begin(), lines.end(), 5);
    ASSERT_NE(callee, lines.end());
    EXPECT_NE(std::find(callee, lines.end(), 6), lines.end());
    EXPECT_NE(std::find(callee, lines.end(), 3), lines.end());
    EXPECT_EQ(module->GetGlobalNumber(TextRef("k")), 2.0f);
}

// ---------------------------------------------------------------------------
// Element reads and writes, locals, releases and instance variables

TEST_F(SpeedPathsTest, ShortWaysGiveWhatTheGeneralPathGives) {
    struct Case {
        const char* source;  // defines r
        const char* dump;    // the dump of r
        const char* error;   // the one error reported, or ""
    } cases[] = {
        // Indices are truncated toward zero; -0.5 reaches element 0.
        {"var a = {7, 8}\nvar i = -0.5\nvar r = a[i]\n", "7", ""},
        {"var a = {7, 8}\nvar i = 1.9\nvar r = a[i]\n", "8", ""},
        {"var a = {7, 8}\nvar i = -0.5\na[i] = 5\nvar r = a\n", "{5, 8}", ""},
        {"var a = {7, 8}\nvar i = -1\nvar r = a[i]\n", "<0>", "invalid array index: -1"},
        {"var a = {7, 8}\nvar i = -1\na[i] = 5\nvar r = a\n", "{7, 8}", "invalid array index: -1"},
        // One past the end: a read fails, a write grows the array.
        {"var a = {7, 8}\nvar i = 2\nvar r = a[i]\n", "<0>", "invalid array index: 2"},
        {"var a = {7, 8}\nvar i = 2\na[i] = 9\nvar r = a\n", "{7, 8, 9}", ""},
        {"var a = {7, 8}\nvar z = 0\nvar i = z / z\nvar r = a[i]\n", "<0>",
         "invalid array index: nan"},
        {"var a = {7, 8}\nvar i = \"0\"\nvar r = a[i]\n", "<0>", "invalid array index: \"0\""},
        {"var a = {}\nvar i = 0\nvar r = a[i]\n", "<0>", "invalid array index: 0"},
        // Nothing lies between -1 and 0 of an empty list.
        {"var a = {}\nvar i = -0.5\nvar r = a[i]\n", "<0>", "invalid array index: -0.5"},
        {"var a = 3\nvar i = 0\nvar r = a[i]\n", "<0>", "array variable required"},
        // An element holding an array is shared by what reads it.
        {"var a = {{1, 2}, 3}\nvar i = 0\nvar b = a[i]\nb[0] = 5\nvar r = a\n", "{{5, 2}, 3}", ""},
        {"var a = {1, 2}\nvar c = {4}\nvar i = 0\na[i] = c\nc[0] = 6\nvar r = a\n", "{{6}, 2}", ""},
        // A number written over an element holding an array overwrites the
        // shared node: whoever shares it sees the number.
        {"var a = {{1, 2}, 3}\nvar i = 0\nvar b = a[i]\na[i] = 5\nvar r = b\n", "5", ""},
        {"var a = {{1, 2}, 3}\nvar i = 0\na[i] = 5\nvar r = a\n", "{5, 3}", ""},
        // Values with the share flag.
        {"var a = {1, 2}\nvar x = 3\nvar i = 0\na[i] = &x\nx = 4\nvar r = a\n", "{4, 2}", ""},
        {"var a = {1, 2}\nvar i = 0\nvar b = &a[i]\nb = 9\nvar r = a\n", "{9, 2}", ""},
        {"var a = {1, 2}\nvar i = 1\nvar r = &a[i] = &a[i]\n", "1", ""},
        // Strings and vectors in elements.
        {"var a = {\"x\", 2}\nvar i = 1\na[i] = \"y\" + a[0]\nvar r = a\n", "{\"x\", \"yx\"}", ""},
        {"var a = {(1, 2), 3}\nvar i = 0\nvar r = a[i] * 2\n", "(2, 4)", ""},
        // A local declared again gets a fresh node each time: the shares
        // taken on earlier turns keep their values.
        {"var r = {}\nr.count = 3\ncall p\n"
         "p:\n  for i = 0 to 2\n    var k = i * 10\n    r[i] = &k\n  end\n  return\n",
         "{0, 10, 20}", ""},
        {"var r = {}\nr.count = 3\ncall p\n"
         "p:\n  for i = 0 to 2\n    var k = 5\n    r[i] = &k\n    k = k + i\n  end\n  return\n",
         "{5, 6, 7}", ""},
        // Temporaries released each turn.
        {"var r = 0\nfor i = 1 to 3\n  var t = {i, {i}}\n  r = r + t[0]\nend\n", "6", ""},
        // Instance variables set by a call: numbers, arrays (shared),
        // values with the share flag.
        {"var r = 0\ncall p { .x = 5 }\np: { var x = {1, 2} }\n  r = x\n  return\n", "5", ""},
        {"var r = {1, 2}\ncall p { .x = r }\np: { var x = 0 }\n  x[0] = 7\n  return\n", "{7, 2}",
         ""},
        {"var r = 1\ncall p { .x = &r }\np: { var x = 0 }\n  x = 8\n  return\n", "8", ""},
        {"var r = 1\ncall p { .y = 2 }\np: { var x = 0 }\n  return\n", "1", "missing variable: y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        hooks_.errors.clear();
        ScriptModule* module = Run(c.source);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(Dump(module, "r"), c.dump);
        if (c.error[0] == 0) {
            EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0].what;
        } else {
            EXPECT_EQ(hooks_.ErrorTexts(), std::vector<std::string>{c.error});
        }
    }
}

// The untraced loop takes a test or a store of a number result or a
// constant (into a local, a global or a called program's variable)
// together with the instruction that made it, and a counting loop's step
// together with its jump back; the traced loop takes every instruction
// alone. Both give the same values, and each probe sees the
// same line, line start and step count.
TEST_F(SpeedPathsTest, ResultsTakenAtOnceGiveWhatTheTracedLoopGives) {
    const char* cases[] = {
        // Comparisons tested at once (loop tests, ifs), sums stored into
        // locals and globals, constants folded into both.
        "var g = 0\nmain:\n  var i = 0\n  var s = 0\n  while i < 5\n    s = s + i * 2\n"
        "    i = i + 1\n  end\n  Probe(s)\n  g = s - 1\n  if g > 3\n    g = g + 1\n  end\n"
        "  for k = 1 to 3\n    g = g * k\n  end\n  Probe(g)\n  return\n",
        // An arithmetic result tested: zero jumps, others go on.
        "var g = 0\nmain:\n  var a = 2\n  var b = 2\n  if a - b\n    g = 1\n  end\n"
        "  if a + b\n    g = g + 10\n  end\n  Probe(g)\n  return\n",
        // Locals whose nodes hold text or a list take the full store.
        "var g = 0\nmain:\n  var t = \"x\"\n  t = 1 + 2\n  var a = {1}\n  a = 2 * 3\n"
        "  g = t + a\n  Probe(g)\n  return\n",
        // A global holding text, and a test of a number against text.
        "var g = \"x\"\nmain:\n  var n = 4\n  g = n / 2\n  if g > 1\n    g = g + 1\n  end\n"
        "  Probe(g)\n  return\n",
        // Call arguments from sums and constants, into a variable holding
        // text too; constants stored and tested; a counting loop's step
        // and jump back, with a probe on each turn.
        "var g = 0\nmain:\n  var n = 3\n  call p { .x = n - 1; .y = 7 }\n  Probe(g)\n"
        "  call p { .x = 2; .y = n * 2 }\n  g = 5\n  var k = 0\n  k = 4\n  if 0\n    g = 1\n"
        "  end\n  for i = 1 to 2\n    Probe(i)\n  end\n  Probe(g + k)\n  return\n"
        "p: { var x = 0\n var y = \"t\" }\n  g = g + x + y\n  Probe(g)\n  return\n",
    };
    for (const char* source : cases) {
        SCOPED_TRACE(source);
        std::vector<Seen> runs[2];
        std::string results[2];
        int32_t steps[2] = {0, 0};
        for (int traced = 0; traced < 2; ++traced) {
            probes_.clear();
            hooks_.errors.clear();
            ScriptModule* module = Run(source);
            ASSERT_NE(module, nullptr);
            ProgramInstance* main = module->StartProgram(TextRef("main"));
            ASSERT_NE(main, nullptr);
            if (traced != 0) main->flags |= kInstanceLineTrace;
            main->Resume();
            EXPECT_TRUE(main->IsStopped());
            EXPECT_TRUE(hooks_.errors.empty());
            runs[traced] = probes_;
            results[traced] = Dump(module, "g");
            steps[traced] = main->stepCounter;
        }
        ExpectSameProbes(runs[0], runs[1]);
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(steps[0], steps[1]);
    }
}

// A called program's header (its leading declarations of constants and its
// start marker) runs without the loop when nothing traces it, and its
// variables take their names there; traced, the loop runs every
// instruction. Both give the same values, the same names in the results,
// the same line, line start and steps to each probe, and leave the same
// records, kept storage and nodes behind, over repeated calls that reuse
// records and storage, alternating programs whose storage is the same size.
TEST_F(SpeedPathsTest, CalledHeadersGiveWhatTheTracedLoopGives) {
    const char* cases[] = {
        // Every variable declared in the header, on lines of their own.
        "var g = 0\nvar r = 0\np: { var a = 1\n var b = 2 }\n  Probe(a)\n  b = a + b\n  return\n"
        "main:\n  for i = 1 to 3\n    call x = p { .a = i }\n    g = g * 10 + x.b\n"
        "    r = x\n  end\n  Probe(g)\n  return\n",
        // Two programs of two variables each, taking each other's results'
        // storage for their variables.
        "var g = 0\nvar r = 0\np: { var a = 1\n var b = 2 }\n  b = a + b\n  return\n"
        "q: { var c = 3\n var d = 4 }\n  Probe(c)\n  d = c * d\n  return\n"
        "main:\n  for i = 1 to 4\n    call x = p { .a = i }\n    call y = q { .c = x.b }\n"
        "    g = g + y.d\n    r = {x, y}\n  end\n  Probe(g)\n  return\n",
        // A variable the header does not declare, and calls whose
        // variables stay with their records.
        "var g = 0\nvar r = 0\np: { var a = 1 }\n  var k = a * 2\n  Probe(k)\n  g = g + k\n"
        "  return\nmain:\n  for i = 1 to 3\n    call p { .a = i }\n    call x = p { .a = g }\n"
        "    r = x\n  end\n  return\n",
        // A text declaration ends the header's constants.
        "var g = 0\nvar r = 0\np: { var a = 1\n var s = \"x\"\n var b = 2 }\n  Probe(b)\n"
        "  b = a + b\n  return\nmain:\n  for i = 1 to 3\n    call x = p { .a = i }\n"
        "    g = g + x.b\n    r = x\n  end\n  return\n",
        // No header: the start marker comes first.
        "var g = 0\nvar r = 0\np:\n  var a = 4\n  Probe(a)\n  g = g + a\n  return\n"
        "main:\n  for i = 1 to 3\n    call p\n  end\n  r = g\n  return\n",
    };
    for (const char* source : cases) {
        SCOPED_TRACE(source);
        std::vector<Seen> runs[2];
        std::string results[2];
        std::string names[2];
        int32_t steps[2] = {0, 0};
        int32_t moduleSteps[2] = {0, 0};
        std::vector<int32_t> kept[2];
        for (int traced = 0; traced < 2; ++traced) {
            probes_.clear();
            hooks_.errors.clear();
            ScriptModule* module = Run(source);
            ASSERT_NE(module, nullptr);
            const int32_t before = module->stepCounter;
            const int32_t nodes = context_->nodes.Count();
            for (int run = 0; run < 2; ++run) {
                ProgramInstance* main = module->StartProgram(TextRef("main"));
                ASSERT_NE(main, nullptr);
                if (traced != 0) main->flags |= kInstanceLineTrace;
                main->Resume();
                EXPECT_TRUE(main->IsStopped());
                steps[traced] += main->stepCounter;
            }
            EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0].what;
            runs[traced] = probes_;
            results[traced] = Dump(module, "g");
            names[traced] = Dump(module, "r");
            moduleSteps[traced] = module->stepCounter - before;
            kept[traced] = {module->instances.count, module->spareCount, module->spareListCounts[1],
                            module->spareListCounts[2], context_->nodes.Count() - nodes};
        }
        ExpectSameProbes(runs[0], runs[1]);
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(names[0], names[1]);
        EXPECT_EQ(steps[0], steps[1]);
        EXPECT_EQ(moduleSteps[0], moduleSteps[1]);
        EXPECT_EQ(kept[0], kept[1]);
    }
}

// Kept list storage carries whatever names its last list had: a call that
// takes it gives its variables, and so its results (read by name), the
// called program's own names, whether its header runs without the loop or
// traced.
TEST_F(SpeedPathsTest, KeptStorageTakesTheCalledProgramsNames) {
    ScriptModule* module =
        Run("var r = 0\nvar s = 0\np: { var a = 1\n var b = 2 }\n  b = a + b\n  return\n"
            "main:\n  if r >= 0\n    call x = p { .a = 5 }\n    r = x.a * 100 + x.b\n"
            "    call y = p { .a = x.b }\n    s = y.a * 100 + y.b\n  end\n  return\n");
    ASSERT_NE(module, nullptr);
    for (int traced = 0; traced < 2; ++traced) {
        SCOPED_TRACE(traced);
        for (int run = 0; run < 3; ++run) {
            // Every kept block of two slots bears other names.
            ASSERT_LE(module->spareListCounts[2], kSpareListsPerSize);
            for (int32_t k = 0; k < module->spareListCounts[2]; ++k) {
                module->spareLists[2][k][0].name.AssignRef(TextRef("u"));
                module->spareLists[2][k][1].name.AssignRef(TextRef("v"));
            }
            ProgramInstance* main = module->StartProgram(TextRef("main"));
            ASSERT_NE(main, nullptr);
            if (traced != 0) main->flags |= kInstanceLineTrace;
            main->Resume();
            EXPECT_TRUE(main->IsStopped());
            // The results read by name.
            EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 507.0f);
            EXPECT_EQ(module->GetGlobalNumber(TextRef("s")), 709.0f);
        }
        EXPECT_GT(module->spareListCounts[2], 0);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0].what;
}

// Temporary arrays made each turn of a loop are released each turn.
TEST_F(SpeedPathsTest, LoopsLeaveNoNodesBehind) {
    ScriptModule* module =
        Run("var r = 0\nvar n = 1\nrun:\n  for i = 1 to n\n    var t = {i, {i, i}}\n"
            "    r = r + t[1][0]\n  end\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("run")));
    module->PurgeStopped();
    const int32_t nodes = context_->nodes.Count();
    module->SetGlobalNumber(TextRef("n"), 50.0f);
    ASSERT_TRUE(module->RunProgram(TextRef("run")));
    module->PurgeStopped();
    EXPECT_EQ(context_->nodes.Count(), nodes);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 1.0f + 1275.0f);
    EXPECT_TRUE(hooks_.errors.empty());
}

// Results of calls, collected and dropped after their use: those holding
// numbers take the short way, those holding text, lists or private
// variables the general one. Both give the same values, traced or not,
// count the same steps and leave no node behind.
TEST_F(SpeedPathsTest, CollectedResultsGiveTheirValuesAndLeaveNoNodes) {
    struct Case {
        const char* callee;  // program p, of parameter x
        const char* use;     // what run adds to r from a call's result a
        const char* r;       // r after one run
    } cases[] = {
        {"p: { var x = 0\n var y = 0 }\n  y = x * 2\n  return\n", "a.y", "6"},
        // Text dropped with the result.
        {"p: { var x = 0\n var y = 0\n var z = 0 }\n  y = \"s\" + x\n  z = x\n  return\n", "a.z",
         "3"},
        {"p: { var x = 0\n var y = 0 }\n  y = {x, {x}}\n  return\n", "a.y[1][0]", "3"},
        // Private variables are cut from the result.
        {"p: { var x = 0\n var y = 0 }\n  var t = {x}\n  var u = \"v\"\n  y = t[0]\n  return\n",
         "a.y", "3"},
        // A parameter never set and a result shared with a global.
        {"var g = {7}\np: { var x = 0\n var y = 0 }\n  y = &g\n  return\n", "a.y[0]", "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callee);
        const std::string source = std::string("var r = 0\nvar n = 1\n") + c.callee +
                                   "run:\n  r = 0\n  for i = 1 to n\n    call a = p { .x = 3 }\n"
                                   "    r = r + " +
                                   c.use + "\n  end\n  return\n";
        std::string results[2];
        int32_t steps[2] = {0, 0};
        for (int traced = 0; traced < 2; ++traced) {
            hooks_.errors.clear();
            ScriptModule* module = Run(source);
            ASSERT_NE(module, nullptr);
            ProgramInstance* run = module->StartProgram(TextRef("run"));
            ASSERT_NE(run, nullptr);
            if (traced != 0) run->flags |= kInstanceLineTrace;
            run->Resume();
            EXPECT_TRUE(run->IsStopped());
            results[traced] = Dump(module, "r");
            steps[traced] = module->stepCounter;
            EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0].what;
            if (traced != 0) continue;
            EXPECT_EQ(results[0], c.r);
            // Forty runs more leave as many nodes as one did.
            module->PurgeStopped();
            const int32_t nodes = context_->nodes.Count();
            module->SetGlobalNumber(TextRef("n"), 40.0f);
            ASSERT_TRUE(module->RunProgram(TextRef("run")));
            module->PurgeStopped();
            EXPECT_EQ(context_->nodes.Count(), nodes);
        }
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(steps[0], steps[1]);
    }
}

// Watched arrays and watched modules are told of every write, whichever
// way the write goes.
TEST_F(SpeedPathsTest, WritesIntoWatchedArraysAreNotified) {
    ScriptModule* module =
        Run("var a = {1, 2}\nvar i = 1\nWatch(a)\na[1] = 5\na[i] = 6\ni = 0.5\na[i] = 7\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Notices(), (std::vector<std::string>{"a[1] = 5", "a[1] = 6", "a[0] = 7"}));
    EXPECT_EQ(Dump(module, "a"), "{7, 6}");
}

TEST_F(SpeedPathsTest, AWatchedModuleIsToldOfElementWritesAndParameters) {
    hooks_.watching = true;
    ScriptModule* module =
        Run("var r = 0\np: { var x = 1 }\n  r = x\n  return\n"
            "main:\n  var a = {1, 2}\n  var i = 0\n  a[i] = 3\n  call p { .x = 4 }\n"
            "  return\n",
            kModuleNamed | kModuleWatch);
    ASSERT_NE(module, nullptr);
    out_.lines.clear();
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    // The caller's binding of .x is told in the caller's terms, where x has
    // no path: only the parameter's default is named.
    EXPECT_EQ(Notices(),
              (std::vector<std::string>{"a = {1, 2}", "i = 0", "a[0] = 3", "x = 1", "r = 4"}));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 4.0f);
}

// With local trace on, each declaration is reported as it runs.
TEST_F(SpeedPathsTest, LocalTraceReportsEachNewLocal) {
    ScriptModule* module =
        Run("main:\n  debug_watch\n  for i = 1 to 2\n    var k = i\n    var j = 5\n  end\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    const std::vector<std::string> notices = Notices();
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "new local: k"), 2);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "new local: j"), 2);
}

// An element read into a slot that holds an owned program instance: the
// slot takes the element's value and no longer owns anything, so that a
// release of the slot drops neither the instance nor what the element
// holds (here a program value, which counts its module).
TEST_F(SpeedPathsTest, AnElementReadOverAnOwnedInstanceDropsTheOwnership) {
    ImagePlan plan;
    plan.path = "raw.script";
    plan.globals = {"a", "g"};
    plan.strings = {"p"};
    ImagePlan::Program top;
    top.bufferSize = 4;
    top.code = {Op(kOpArray),       1, 2,           // V1 = two fresh elements
                Op(kOpSetGlobal),   0, 1,           // a = V1
                Op(kOpGlobalRef),   1, 0,           // V1 = a
                Op(kOpNumber),      2, F(1.0f),     // V2 = 1
                Op(kOpProgram),     3, 1,           // V3 = program p
                Op(kOpSetElement),  1, 2,       3,  // a[1] = V3
                Op(kOpString),      3, 0,           // V3 = "p"
                Op(kOpLoadProgram), 3,              // V3 = an instance of p, owned
                Op(kOpElement),     3, 1,       2,  // V3 = a[1]
                Op(kOpSetGlobal),   1, 3,           // g = V3
                Op(kOpRelease),     3,              // nothing owned left
                Op(kOpEnd)};
    ImagePlan::Program p;
    p.name = "p";
    p.bufferSize = 1;
    p.code = {Op(kOpStartMarker), Op(kOpEnd)};
    plan.programs.push_back(top);
    plan.programs.push_back(p);
    int32_t size = 0;
    void* block = MakeScriptImage(plan, &size);
    ScriptImage* image = ScriptImage::FromBlock(block, uint64_t(size));
    ASSERT_NE(image, nullptr);
    ScriptModule* module = context_->CreateModule(image, kModuleNamed);
    ASSERT_NE(module, nullptr);
    module->AddRef();
    module->RunTopLevel();
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0].what;
    // The module: ours and the node that a[1] and g share.
    EXPECT_EQ(module->referenceCount, 2);
    ScriptElementSlot* g = module->FindVariable(TextRef("g"));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->node->type, kScriptProgram);
    EXPECT_EQ(g->node->object, module);
    // p's instance, started up to its marker, is not released by the read:
    // the assignment over the slot forgets the slot's reference.
    ProgramInstance* instance = module->instances.tail;
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->programIndex, 1);
    EXPECT_EQ(instance->referenceCount, 1);
    EXPECT_FALSE(instance->IsStopped());
    // Give the forgotten reference back, so that the record is freed.
    instance->Stop();
    module->PurgeStopped();
    instance->Release();
    module->Release();
}

// ---------------------------------------------------------------------------
// Variable lookups by name across programs and modules

// A fake shell: script imports resolve to the context's modules by name.
class ImportingHooks : public Hooks {
public:
    using Hooks::Hooks;
    void ResolveImport(ScriptModule& module, int32_t i) override {
        test_support::ResolveImportByName(*context, module, i);
    }
    ScriptContext* context = nullptr;
};

// 70 parameter names in two programs give more names than the cache has
// slots: bindings whose keys meet in one slot still reach their own
// variables, turn after turn.
TEST_F(SpeedPathsTest, CachedLookupsThatMeetInOneSlotReachTheirOwnVariables) {
    constexpr int kNames = 70;
    std::string params_p = "p: {";
    std::string params_q = "q: {";
    std::string args_p = "{";
    std::string args_q = "{";
    std::string check_p;
    std::string check_q;
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "v" + std::to_string(i);
        // q declares the names backwards: other indices for the same names.
        const std::string back = "v" + std::to_string(kNames - 1 - i);
        params_p += " var " + name + " = 0\n";
        params_q += " var " + back + " = 0\n";
        args_p += "\n      ." + name + " = " + std::to_string(i);
        args_q += "\n      ." + name + " = " + std::to_string(1000 + i);
        check_p +=
            "    if a." + name + " <> " + std::to_string(i) + "\n      bad = bad + 1\n    end\n";
        check_q += "    if b." + name + " <> " + std::to_string(1000 + i) +
                   "\n      bad = bad + 1\n    end\n";
    }
    const std::string source = "var bad = 0\n" + params_p + " }\n  return\n" + params_q +
                               " }\n  return\n"
                               "main:\n"
                               "  for turn = 1 to 3\n"
                               "    call a = p " +
                               args_p + "\n    }\n    call b = q " + args_q + "\n    }\n" +
                               check_p + check_q + "  end\n  return\n";
    ScriptModule* module = Run(source);
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0].what;
    EXPECT_EQ(module->GetGlobalNumber(TextRef("bad")), 0.0f);
}

// Programs 64 apart meet in one cache slot for the same name: p0 and p64
// keep x at other indices, and calls of both in turn set their own x.
TEST_F(SpeedPathsTest, CachedLookupsTellProgramsApart) {
    std::string source =
        "var bad = 0\n"
        "for turn = 1 to 3\n"
        "  call r = p0 { .x = turn }\n"
        "  call s = p64 { .x = turn + 10 }\n"
        "  if r.x <> turn or r.y <> 0 or s.x <> turn + 10 or s.y <> 0\n"
        "    bad = bad + 1\n"
        "  end\n"
        "end\n";
    for (int k = 0; k <= 64; ++k) {
        const char* params = k == 64 ? "{ var y = 0\n var x = 0 }" : "{ var x = 0\n var y = 0 }";
        source += "p" + std::to_string(k) + ": " + params + "\n  return\n";
    }
    ScriptModule* module = Load(source);
    ASSERT_NE(module, nullptr);
    const int32_t first = module->image->FindProgram(TextRef("p0"));
    const int32_t last = module->image->FindProgram(TextRef("p64"));
    ASSERT_EQ(last - first, 64);
    module->RunTopLevel();
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0].what;
    EXPECT_EQ(module->GetGlobalNumber(TextRef("bad")), 0.0f);
}

// Two modules' programs of the same index with their variables in other
// orders, called in turn by one caller: the same name of the caller meets
// one cache slot for both.
TEST_F(SpeedPathsTest, CachedLookupsTellModulesApart) {
    ImportingHooks shell{table_, &sink_};
    shell.context = context_.get();
    InstallScriptRunHooks(&shell);
    ScriptModule* one =
        Load("p: { var a = 0\n var x = 0 }\n  a = x * 2\n  return\n", kModuleNamed, "one");
    ScriptModule* two = Load("p: { var x = 0\n var b = 0\n var a = 0 }\n  a = x * 3\n  return\n",
                             kModuleNamed, "two");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ScriptModule* user = Load(
        "import one \"one\"\nimport two \"two\"\nvar sum = 0\n"
        "for i = 1 to 4\n"
        "  call r = one.p { .x = i }\n"
        "  call s = two.p { .x = i }\n"
        "  sum = sum + r.a + s.a\n"
        "end\n");
    ASSERT_NE(user, nullptr);
    user->RunTopLevel();
    InstallScriptRunHooks(&hooks_);
    EXPECT_TRUE(shell.errors.empty()) << shell.errors[0].what;
    EXPECT_EQ(user->GetGlobalNumber(TextRef("sum")), 5.0f * 10.0f);
}

// A remembered lookup names its module by serial number: a module (and an
// image) that comes to live where a freed one was, with other variables,
// is looked up anew.
TEST_F(SpeedPathsTest, ALookupKeptForAFreedImageIsNotTrustedForItsSuccessor) {
    ScriptModule* user = Run("var x = 0\nvar y = 0\n");
    ASSERT_NE(user, nullptr);
    user->AddRef();  // kept through the updates that free the others
    int32_t nameX = -1;
    int32_t nameY = -1;
    for (int32_t i = 0; i < user->image->StringCount(); ++i) {
        if (Str(user->image->StringAt(i)) == "x") nameX = i;
        if (Str(user->image->StringAt(i)) == "y") nameY = i;
    }
    ASSERT_GE(nameX, 0);
    ASSERT_GE(nameY, 0);

    struct Layout {
        const char* source;
        int32_t x;  // index of x in p, -1 when absent
    } layouts[] = {
        {"p: { var a = 0\n var b = 0\n var x = 0\n var y = 0 }\n  return\n", 2},
        {"p: { var x = 0\n var y = 0\n var b = 0 }\n  return\n", 0},
        {"p: { var y = 0\n var x = 0 }\n  return\n", 1},
        {"p: { var x = 0 }\n  return\n", 0},
        {"p: { var b = 0\n var y = 0\n var c = 0 }\n  return\n", -1},
        {"p: { var a = 0\n var b = 0\n var x = 0 }\n  return\n", 2},
    };
    // One block for every image in turn, so that each new image has the
    // address of the one before it.
    std::vector<std::vector<uint8_t>> bytes;
    size_t largest = 0;
    for (const Layout& layout : layouts) {
        bytes.push_back(test_support::CompileScriptImage(layout.source, "lib"));
        ASSERT_FALSE(bytes.back().empty()) << layout.source;
        largest = std::max(largest, bytes.back().size());
    }
    void* block = MemResize(nullptr, largest);
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < std::size(layouts); ++i) {
        SCOPED_TRACE(layouts[i].source);
        memcpy(block, bytes[i].data(), bytes[i].size());
        ScriptImage* image = ScriptImage::FromBlock(block, bytes[i].size());
        ASSERT_NE(image, nullptr);
        image->AddRef();  // the block stays ours
        ScriptModule* lib = context_->CreateModule(image, kModuleNamed);
        ASSERT_NE(lib, nullptr);
        const int32_t p = image->FindProgram(TextRef("p"));
        ASSERT_GE(p, 0);
        for (int turn = 0; turn < 2; ++turn) {
            EXPECT_EQ(user->LookupVariable(*lib, p, nameX), layouts[i].x);
            EXPECT_EQ(user->LookupVariable(*lib, p, nameY), image->FindVariable(p, TextRef("y")));
        }
        // Nobody holds the module: the update frees it, and the image is
        // left with our reference only.
        context_->Update();
        ASSERT_EQ(context_->FindModule(TextRef("lib")), nullptr);
        ASSERT_EQ(image->referenceCount, 1);
    }
    MemFree(block);
    user->Release();
}

}  // namespace
