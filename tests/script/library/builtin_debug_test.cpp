/*
 * Runs short scripts and checks the lines that the message, error, dump and stack functions
 * report, and the milliseconds between two performance counter values. Run loads a source into the
 * context and runs it, and what the script reports passes through hooks_ and sink_ into out_,
 * where the tests read it. CallDelta goes round the interpreter: it looks the native function up
 * in table_ and calls it with arguments built in C++. The hooks stay installed until the context
 * is gone, and one test swaps in a context made in a private heap to measure memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/message_sink.h"
#include "runtime/base/mspace.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/source_message.h"
#include "script/library/builtin_functions.h"
#include "script/library/builtin_support.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_error_hooks.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value_node.h"
#include "support/script_compile.h"
#include "support/script_report_recorder.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::DebuggerHooks;
using test_support::Line;
using test_support::RecordingSink;

class BuiltinDebugTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallModuleServices();
        RegisterCoreScriptClasses();
        RegisterDebugFunctions(table_);
        InstallScriptRunHooks(&hooks_);
    }
    void TearDown() override {
        // Nodes the hooks still hold are let go while the context that ran the scripts exists; the
        // hooks themselves are removed only after the context is destroyed.
        hooks_.ReleaseWatchedNodes();
        context_.reset();
        InstallScriptRunHooks(nullptr);
        // Undoes the shift made by the counter test, so that later tests read an unshifted
        // counter.
        platform::SetPerformanceCounterOffset(0);
    }

    // PerfcounterDeltaMS of the two arguments, called directly; false when
    // the table has no such function.
    bool CallDelta(ScriptValue (&arguments)[2], ScriptValue& result) {
        NativeCall call;
        call.arguments = arguments;
        call.argumentCount = 2;
        call.result = &result;
        call.name = TextRef("PerfcounterDeltaMS");
        // The lookup answers through call.record, which is why the record and not a return value
        // is tested next.
        table_.FindFunction(call, call.name);
        if (call.record == nullptr) return false;
        call.record->function(&call);
        return true;
    }

    ScriptModule* Run(const std::string& source) {
        // The name given here is the prefix of the expected reports, as in "d.script 001: hello".
        ScriptModule* module = test_support::LoadTestModule(*context_, source, "d.script");
        if (module != nullptr) module->RunTopLevel();
        return module;
    }
    static std::string Global(ScriptModule* module, const char* name) {
        return std::string(module->GetGlobalString(TextRef(name)).View().data,
                           size_t(module->GetGlobalString(TextRef(name)).Length()));
    }

    // Declaration order matters: sink_ is built on out_, and hooks_ on table_ and sink_. Members
    // are destroyed in reverse, so what is referred to outlives what refers to it.
    RecordingSink out_;
    MessageSink_script sink_{&out_};
    NativeModuleTable table_;
    DebuggerHooks hooks_{table_, &sink_};
    std::unique_ptr<ScriptContext> context_ = std::make_unique<ScriptContext>();
};

// Reports carry the line of the call, counted from 1. A line passed to Error counts from 0, so 9
// is printed as 010.
TEST_F(BuiltinDebugTest, MessagesAndErrors) {
    ScriptModule* module =
        Run("Msg(\"hello\")\nError(\"bad\")\nError(\"other.script\", 9, \"worse\")\ndebug_fn()\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(out_.lines, (std::vector<Line>{{kScriptReportNotice, "d.script 001: hello"},
                                             {kScriptReportError, "d.script 002: bad"},
                                             {kScriptReportError, "other.script 010: worse"},
                                             {kScriptReportPosition, "d.script 004: "}}));
    EXPECT_EQ(hooks_.positions, 1);
}

// A variable holding an array is dumped in braces with commas; an array written in the call has no
// braces and two spaces between its elements. Only three lines are expected because n.Dump and
// n.DumpPtr return their text instead of reporting it.
TEST_F(BuiltinDebugTest, DumpsAreNoticesOrPropertyResults) {
    ScriptModule* module = Run(
        "var a = {.x = 1, \"s\"}\nvar n = 2.5\nDump(a)\nDump({.k = 2, (1, 2)})\nvar t = n.Dump\n"
        "var p = n.DumpPtr\nDumpPtr(3)\n");
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(out_.lines.size(), 3u);
    EXPECT_EQ(out_.lines[0], (Line{kScriptReportNotice, "d.script 003: {x: 1, \"s\"}"}));
    EXPECT_EQ(out_.lines[1], (Line{kScriptReportNotice, "d.script 004: k: 2  (1, 2)"}));
    EXPECT_EQ(out_.lines[2], (Line{kScriptReportError, "d.script 007: variable required"}));
    // Read as properties, the texts are the results.
    EXPECT_EQ(Global(module, "t"), "2.5");
    const std::string pointer = Global(module, "p");
    char expected[16];
    // The script prints the low 32 bits of the node's address as eight hex digits, so the 64-bit
    // pointer is narrowed the same way before comparing.
    snprintf(expected, sizeof(expected), "0x%08X",
             static_cast<uint32_t>(
                 reinterpret_cast<uintptr_t>(module->FindVariable(TextRef("n"))->node)));
    EXPECT_EQ(pointer, expected);
}

// An element nesting far deeper than a dump shows is cut rather than
// followed to its end (a list built in a loop).
TEST_F(BuiltinDebugTest, DumpOfADeepListStaysOneLine) {
    ScriptModule* module =
        Run("var list = {}\nfor i = 1 to 100000\n  list = &{.next = list, .v = i}\nend\n"
            "Dump({.k = 2, .head = list})\n");
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(out_.lines.size(), 1u);
    // The deep element is dropped together with its name: no "head:" and no partial text remains.
    EXPECT_EQ(out_.lines[0], (Line{kScriptReportNotice, "d.script 005: k: 2"}));
}

// Each level of this list holds the level below twice, so its one-line
// text doubles with every level. The line of a dump holds 1,024 characters:
// an element whose text is longer is left out without being written out
// in full first. The dump runs in a heap of its own, whose most memory ever
// used tells how much it wrote.
TEST_F(BuiltinDebugTest, DumpOfADoublingListStaysWithinItsLine) {
    Mspace* heap = CreateMspace(nullptr, 0, true);
    ASSERT_NE(heap, nullptr);
    {
        HeapScope scope(heap);
        HeapStats before;
        MspaceStats(&before, heap);
        // volatile keeps the compiler from removing a malloc and free pair whose result is
        // otherwise unused.
        void* volatile probe = malloc(16);
        HeapStats after;
        MspaceStats(&after, heap);
        free(probe);
        // An unchanged count means malloc does not draw from this heap, so its footprint would say
        // nothing about the dump. The scope is left before the heap it refers to is destroyed.
        if (after.allocationCount == before.allocationCount) {
            scope.Leave();
            DestroyMspace(heap);
            GTEST_SKIP() << "the C library's allocator is in use";
        }
        // The context from the fixture was made outside this heap; a new one is made here so that
        // the script's allocations are counted.
        context_ = std::make_unique<ScriptContext>();
        ScriptModule* module =
            Run("var list = {1}\nfor i = 1 to 20\n  list = &{.l = list, .r = list}\nend\n"
                "Dump({.k = 2, .head = list, .n = 3})\n");
        ASSERT_NE(module, nullptr);
        ASSERT_EQ(out_.lines.size(), 1u);
        // n still follows k, so an element that does not fit is passed over and the dump goes on
        // with the next.
        EXPECT_EQ(out_.lines[0], (Line{kScriptReportNotice, "d.script 005: k: 2  n: 3"}));
        // Nothing made in the heap outlives it.
        out_.lines = std::vector<Line>();
        sink_.source.sourceName = String();
        context_.reset();
    }
    // maxFootprint is a peak, so it can be read after the memory was given back, but only before
    // the heap is destroyed.
    HeapStats stats;
    MspaceStats(&stats, heap);
    DestroyMspace(heap);
    // The list's text is about 12 MB.
    EXPECT_LT(stats.maxFootprint, size_t(2) << 20);
}

TEST_F(BuiltinDebugTest, DumpStackListsTheWaitingCallersOutermostFirst) {
    ScriptModule* module =
        Run("inner:\n  DumpStack()\n  return\nmiddle:\n  call inner\n  return\n"
            "outer:\n  call middle\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("outer")));
    EXPECT_EQ(out_.lines, (std::vector<Line>{{kScriptReportPosition, "d.script 008: [+2] outer"},
                                             {kScriptReportPosition, "d.script 005: [+1] middle"},
                                             {kScriptReportPosition, "d.script 002: inner"}}));
}

TEST_F(BuiltinDebugTest, PerformanceCounterDifferencesInMilliseconds) {
    ScriptModule* module = Run("var a = PerfcounterGet()\n");
    ASSERT_NE(module, nullptr);
    ScriptElementSlot* a = module->FindVariable(TextRef("a"));
    // A counter value is kept as a binary, since a float number could not hold its low digits.
    ASSERT_EQ(a->node->type, kScriptBinary);
    // Half a second later by the counter.
    platform::SetPerformanceCounterOffset(platform::QueryPerformanceFrequency() / 2);
    ScriptModule* later = Run("var b = PerfcounterGet()\n");
    ASSERT_NE(later, nullptr);
    ProgramInstance* host = later->StartTopLevel();
    (void)host;
    ScriptValue first;
    first.BindVariable(a);
    ScriptValue second;
    second.BindVariable(later->FindVariable(TextRef("b")));
    ScriptValue arguments[2];
    arguments[0].Assign(first);
    arguments[1].Assign(second);
    ScriptValue result;
    ASSERT_TRUE(CallDelta(arguments, result));
    EXPECT_EQ(result.type, kScriptNumber);
    // The shift alone accounts for 500 ms; the wide upper bound leaves room for the real time
    // between the two runs.
    EXPECT_GE(result.number, 500.0f);
    EXPECT_LT(result.number, 5000.0f);
    first.Clear();
    second.Clear();
}

// Counters of any sign: their difference is taken whole, also where it
// does not fit 64 bits.
TEST_F(BuiltinDebugTest, PerformanceCounterDifferencesPastTheInt64Range) {
    const double frequency = static_cast<double>(platform::QueryPerformanceFrequency());
    // ticks is second minus first, so {5, 3} gives -2. For {-1, INT64_MAX} it is 2^63, one more
    // than int64_t can hold.
    const struct {
        int64_t first;
        int64_t second;
        double ticks;
    } cases[] = {
        {INT64_MIN, INT64_MAX, std::ldexp(1.0, 64) - 1.0},
        {INT64_MAX, INT64_MIN, 1.0 - std::ldexp(1.0, 64)},
        {-1, INT64_MAX, std::ldexp(1.0, 63)},
        {5, 3, -2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ScriptValue arguments[2];
        SetBinaryInt64(arguments[0], c.first);
        SetBinaryInt64(arguments[1], c.second);
        ScriptValue result;
        ASSERT_TRUE(CallDelta(arguments, result));
        EXPECT_EQ(result.type, kScriptNumber);
        // Exact equality requires the function to work in double and round to float once, at the
        // end, as this expression does.
        EXPECT_EQ(result.number, static_cast<float>(c.ticks / frequency * 1000.0));
    }
}

}  // namespace
