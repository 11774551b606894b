/*
 * Checks the lines that the script error hooks write for errors, notices, debugger positions and
 * arrays that contain themselves. A test either runs a compiled module, whose errors reach the
 * installed hooks, or calls the hooks directly; the reports go through a message sink into a
 * recorder, and the test compares the recorded flags and text. The loop tests build their node
 * graphs by hand, so they set the reference counts themselves and must cut a loop before they
 * release the first node.
 */
#include "script/vm/script_error_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/message_sink.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/source_message.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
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

class ScriptErrorHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterCoreScriptClasses();
        InstallScriptRunHooks(&hooks_);
    }
    // The installed pointer leads to a member of this fixture, so it is cleared before the fixture
    // is destroyed.
    void TearDown() override { InstallScriptRunHooks(nullptr); }

    ScriptModule* Load(const std::string& source) {
        return test_support::LoadTestModule(context_, source, "demo.script", 0);
    }

    // The sink takes the address of the recorder, and the hooks take the table and the sink, so
    // each is declared after what it uses.
    RecordingSink out_;
    MessageSink_script sink_{&out_};
    NativeModuleTable table_;
    DebuggerHooks hooks_{table_, &sink_};
    ScriptContext context_;
};

TEST_F(ScriptErrorHooksTest, ErrorsCarryTheModuleAndLineAndBreakWhenAsked) {
    ScriptModule* module = Load("var a = 1\nvar b = 0\nb = Missing(a)\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_EQ(out_.lines,
              (std::vector<Line>{
                  {kScriptReportError, "demo.script 003: Function not found: Missing(num)"}}));
    EXPECT_EQ(hooks_.positions, 0);

    // The next comparison covers the whole list, so the first run's line must go. The positions
    // counter is not reset: it goes from 0 to 1.
    out_.lines.clear();
    context_.flags |= kContextBreakOnError;
    ScriptModule* again = Load("var a = 1\nvar b = 0\nb = Missing(a)\n");
    ASSERT_NE(again, nullptr);
    again->RunTopLevel();
    EXPECT_EQ(out_.lines, (std::vector<Line>{{kScriptReportError,
                                              "demo.script 003: Function not found: Missing(num)"},
                                             {kScriptReportPosition, "demo.script 003: "}}));
    EXPECT_EQ(hooks_.positions, 1);
}

TEST_F(ScriptErrorHooksTest, PlainReportsAndNoticesWithoutASource) {
    hooks_.ReportPlainError(TextRef("broken"));
    hooks_.ReportNotice(nullptr, TextRef("watch closed: a"));
    // Lines are passed counted from 0 and printed from 1 with three digits, so 4 becomes 005.
    hooks_.ReportMessage(TextRef("x.script"), 4, TextRef("bad"));
    ProgramInstance fresh;  // before its first instruction
    hooks_.ReportError(fresh, TextRef("early"));
    EXPECT_EQ(out_.lines, (std::vector<Line>{{kScriptReportError, "broken"},
                                             {kScriptReportNotice, "watch closed: a"},
                                             {kScriptReportError, "x.script 005: bad"},
                                             {kScriptReportError, "early"}}));
    // The notice is recorded but not counted, so four lines give three errors.
    EXPECT_EQ(sink_.errorCount, 3);

    ScriptErrorHooks silent(table_, nullptr);
    silent.ReportPlainError(TextRef("dropped"));
    EXPECT_EQ(out_.lines.size(), 4u);
}

TEST_F(ScriptErrorHooksTest, AnArrayThatContainsItselfIsFoundOnceAndTheCheckTurnsOff) {
    ScriptModule* module = Load("var a = 0\n");
    ASSERT_NE(module, nullptr);
    ProgramInstance instance;
    instance.context = &context_;
    instance.module = module;
    instance.line = 6;

    ScriptValueNode* outer = context_.NewNode();
    // Set by hand: the test holds outer, and outer's slot holds inner.
    outer->referenceCount = 1;
    outer->type = kScriptArray;
    ScriptValueNode* inner = context_.NewNode();
    inner->referenceCount = 1;
    inner->type = kScriptArray;
    ASSERT_EQ(outer->elements.AddSlot(), 0);
    outer->elements[0].node = inner;
    ASSERT_EQ(inner->elements.AddSlot(), 0);
    inner->elements[0].node = nullptr;

    hooks_.EnableLoopCheck();
    hooks_.LoopCheck(instance);
    EXPECT_TRUE(out_.lines.empty());
    EXPECT_TRUE(hooks_.loopChecking);

    // This link is not counted in outer's references, which stay at 1; it has to be cleared again
    // before the release at the end.
    inner->elements[0].node = outer;  // outer -> inner -> outer
    hooks_.LoopCheck(instance);
    ASSERT_EQ(out_.lines.size(), 3u);
    EXPECT_EQ(out_.lines[0].flags, kScriptReportError);
    EXPECT_EQ(out_.lines[0].text.rfind("demo.script 007: value has loop: ", 0), 0u)
        << out_.lines[0].text;
    EXPECT_EQ(out_.lines[1].flags, kScriptReportNotice);
    EXPECT_EQ(out_.lines[1].text.substr(8, 2), ": ");
    EXPECT_EQ(out_.lines[2].flags, kScriptReportPosition);
    EXPECT_FALSE(hooks_.loopChecking);
    EXPECT_EQ(outer->visitFlag, 0);
    EXPECT_EQ(inner->visitFlag, 0);

    out_.lines.clear();
    // The loop is still there; silence shows that the first find switched the check off.
    hooks_.LoopCheck(instance);
    EXPECT_TRUE(out_.lines.empty());
    // The loop broken, the holder's release takes both nodes.
    inner->elements[0].node = nullptr;
    outer->Release();
}

// Arrays that share their sub-arrays: each node of the chain holds the next
// one twice, so there are 2^63 paths from the first node to the last. The
// check walks every node once per start, and finds the loop the last node
// closes back to the first.
TEST_F(ScriptErrorHooksTest, TheLoopCheckWalksSharedArraysOnce) {
    ScriptModule* module = Load("var a = 0\n");
    ASSERT_NE(module, nullptr);
    ProgramInstance instance;
    instance.context = &context_;
    instance.module = module;

    const int32_t nodesBefore = context_.nodes.Count();
    constexpr int kChain = 64;
    std::vector<ScriptValueNode*> chain;
    for (int i = 0; i < kChain; ++i) {
        ScriptValueNode* node = context_.NewNode();
        // The test holds the first node; each other one only by its holders.
        node->referenceCount = i == 0 ? 1 : 0;
        node->type = kScriptArray;
        chain.push_back(node);
    }
    // Each link adds two references, so every node after the first ends with 2 and the first keeps
    // the test's 1.
    for (int i = 0; i + 1 < kChain; ++i) {
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(chain[i]->elements.AddSlot(), k);
            chain[i]->elements[k].node = chain[i + 1];
            ++chain[i + 1]->referenceCount;
        }
    }
    ASSERT_EQ(chain.back()->elements.AddSlot(), 0);
    chain.back()->elements[0].node = nullptr;

    hooks_.EnableLoopCheck();
    // Reaching a node by two paths is sharing, not a loop, so nothing may be reported yet.
    hooks_.LoopCheck(instance);
    EXPECT_TRUE(out_.lines.empty());
    EXPECT_TRUE(hooks_.loopChecking);

    chain.back()->elements[0].node = chain.front();  // the last leads back to the first
    hooks_.LoopCheck(instance);
    ASSERT_EQ(out_.lines.size(), 3u);
    EXPECT_EQ(out_.lines[0].flags, kScriptReportError);
    // No line was set on this instance, so the prefix has the module name without a number.
    EXPECT_EQ(out_.lines[0].text.rfind("demo.script: value has loop: ", 0), 0u)
        << out_.lines[0].text;
    EXPECT_EQ(out_.lines[2].flags, kScriptReportPosition);
    EXPECT_FALSE(hooks_.loopChecking);
    for (ScriptValueNode* node : chain) EXPECT_EQ(node->visitFlag, 0);

    chain.back()->elements[0].node = nullptr;
    // Each node goes with its last holder, down the chain.
    chain.front()->Release();
    // An equal count shows that all 64 nodes were freed; one reference too many would leave the
    // rest of the chain alive.
    EXPECT_EQ(context_.nodes.Count(), nodesBefore);
}

}  // namespace
