/*
 * Checks that writes to watched script variables are reported as notices, and that a watch closes
 * when the program or module owning its variable ends. Most tests load a short script whose
 * reports go through a sink into a list of recorded lines, then compare that list and the hooks'
 * own state with what the script should have caused. One test builds array nodes by hand to
 * exercise the path search directly, and another starts program instances itself to follow the
 * debug directive from one run to the next.
 */
#include "script/vm/script_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/base/message_sink.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/source_message.h"
#include "script/library/builtin_functions.h"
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

class ScriptWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallModuleServices();
        RegisterCoreScriptClasses();
        RegisterDebugFunctions(table_);
        InstallScriptRunHooks(&hooks_);
    }
    // A watch counts as a reference on its node, so the watched nodes are released while the
    // context they came from still exists. The hooks stay installed until the context is gone.
    void TearDown() override {
        hooks_.ReleaseWatchedNodes();
        context_.reset();
        InstallScriptRunHooks(nullptr);
    }

    // Returns null when loading fails. The result of the top-level run is not passed on, so a
    // script that reports an error still yields its module. The name given here is the prefix
    // Notices strips.
    ScriptModule* Run(const std::string& source) {
        ScriptModule* module = test_support::LoadTestModule(*context_, source, "w.script");
        if (module != nullptr) module->RunTopLevel();
        return module;
    }
    // Only the notices (watch texts), without their sources.
    std::vector<std::string> Notices() const {
        std::vector<std::string> out;
        for (const Line& line : out_.lines) {
            if (line.flags != kScriptReportNotice) continue;
            const size_t colon = line.text.find(": ");
            // The prefix test matters because closing notices contain ": " too: "w.script 004:
            // a[1] = 6" is cut to "a[1] = 6", while "watch closed: a" stays whole.
            const bool sourced = line.text.rfind("w.script ", 0) == 0 && colon != std::string::npos;
            out.push_back(sourced ? line.text.substr(colon + 2) : line.text);
        }
        return out;
    }

    // The order of declaration counts: sink_ points to out_, and hooks_ is built from table_ and
    // sink_, so each must come after what it uses.
    RecordingSink out_;
    MessageSink_script sink_{&out_};
    NativeModuleTable table_;
    DebuggerHooks hooks_{table_, &sink_};
    std::unique_ptr<ScriptContext> context_ = std::make_unique<ScriptContext>();
};

TEST_F(ScriptWatchTest, WritesInsideAWatchedArrayNameTheirPath) {
    ScriptModule* module =
        Run("var a = {.sub = {1, 2, 3}, 4}\nvar b = 0\nWatch(a)\n"
            "a.sub[2] = 5\na[1] = 6\nb = 1\na.count = 3\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Notices(), (std::vector<std::string>{"a.sub[2] = 5", "a[1] = 6", "a.count = 3"}));
    // One position report for each of the three notices; the write to b, which is not watched,
    // adds none.
    EXPECT_EQ(hooks_.positions, 3);
    EXPECT_TRUE(hooks_.watching);
    // The notice carries the instance's source and line.
    ASSERT_FALSE(out_.lines.empty());
    EXPECT_EQ(out_.lines[0], (Line{kScriptReportNotice, "w.script 004: a.sub[2] = 5"}));
    EXPECT_EQ(out_.lines[1].flags, kScriptReportPosition);

    // Shutting the module down closes the watch on its global.
    out_.lines.clear();
    module->Shutdown();
    EXPECT_EQ(out_.lines, (std::vector<Line>{{kScriptReportNotice, "watch closed: a"}}));
    EXPECT_FALSE(hooks_.watching);
}

TEST_F(ScriptWatchTest, WatchesOnLocalsCloseWhenTheirProgramStops) {
    ScriptModule* module =
        Run("main:\n  var x = 1\n  Watch(x)\n  x = 2\n  Watch(x)\n  x = 3\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    // Watched once however often it is asked for.
    EXPECT_EQ(Notices(), (std::vector<std::string>{"x = 2", "x = 3", "watch closed: x"}));
    EXPECT_TRUE(hooks_.Watches().IsEmpty());
    EXPECT_FALSE(hooks_.watching);
}

TEST_F(ScriptWatchTest, ElementsAreWatchedByTheirNode) {
    // The assignment to b shares the node of a[1] instead of copying the array, so both writes
    // through b reach the watched node.
    ScriptModule* module = Run("var a = {1, {2, 3}}\nWatch(a[1])\nvar b = a[1]\nb[0] = 7\nb = 8\n");
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(hooks_.Watches().nodes.count, 1);
    ScriptValueNode* node = hooks_.Watches().nodes[0];
    EXPECT_EQ(node->referenceCount, 3);  // a[1], b and the watch
    const std::vector<std::string> notices = Notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].substr(0, 1), "#");
    // The first nine characters, "#" and eight more, stand for the node in place of a variable
    // path; the test skips them and compares the rest.
    EXPECT_EQ(notices[0].substr(9), "[0] = 7");
    EXPECT_EQ(notices[1].substr(9), " = 8");
}

TEST_F(ScriptWatchTest, AModuleWithTheWatchFlagWatchesAllItsVariables) {
    // Loaded without Run, which passes no flags and would run the top level before the checks are
    // on, too early to see "a = 1" and "b = {1}".
    ScriptModule* module = test_support::LoadTestModule(
        *context_, "var a = 1\nvar b = {1}\nmain:\n  var x = 0\n  x = 5\n  b[0] = 6\n  return\n",
        "w.script", kModuleNamed | kModuleWatch);
    ASSERT_NE(module, nullptr);
    // The host that makes such modules turns the checks on.
    hooks_.watching = true;
    module->RunTopLevel();
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    EXPECT_EQ(Notices(),
              (std::vector<std::string>{"a = 1", "b = {1}", "x = 0", "x = 5", "b[0] = 6"}));
}

TEST_F(ScriptWatchTest, TemporariesCannotBeWatched) {
    ScriptModule* module = Run("Watch(3)\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(out_.lines,
              (std::vector<Line>{{kScriptReportError, "w.script 001: invalid parameter"}}));
    EXPECT_FALSE(hooks_.watching);
}

TEST_F(ScriptWatchTest, PathsFollowNestedArraysAndStopAtLoops) {
    ScriptContext& context = *context_;
    ScriptElementSlot root{String::FromCString("top"), nullptr};
    ScriptValueNode* top = ScriptValueNode::NewElementNode(&root, &context.nodes);
    top->type = kScriptArray;
    ASSERT_TRUE(top->elements.Resize(2));
    top->elements[0].node = top;  // the array holds itself
    // The slot was filled directly, so the reference it holds is counted by hand.
    ++top->referenceCount;
    top->elements[1].name = String::FromCString("leaf");
    top->elements[1].node = nullptr;
    ScriptValueNode::NewElementNode(&top->elements[1], &context.nodes);
    TextBuilder path;
    // The search meets the self-reference in element 0 before it gets to element 1, so it must not
    // descend into top again. A named element is joined with a dot, an unnamed one by its index,
    // as in "p%d[0]" below.
    EXPECT_TRUE(WatchPathFromSlot(path, &root, &top->elements[1]));
    EXPECT_EQ(std::string(path.Text().data, size_t(path.Text().length)), "top.leaf");
    // A "%" in a name is text, not a field for the index after it.
    ScriptElementSlot percent{String::FromCString("p%d"), top};
    TextBuilder withPercent;
    EXPECT_TRUE(WatchPathFromSlot(withPercent, &percent, &top->elements[0]));
    EXPECT_EQ(std::string(withPercent.Text().data, size_t(withPercent.Text().length)), "p%d[0]");
    // This slot borrowed top without raising its count, so it is emptied by hand.
    percent.node = nullptr;
    ScriptElementSlot elsewhere{String::FromCString("x"), nullptr};
    TextBuilder none;
    EXPECT_FALSE(WatchPathFromSlot(none, &root, &elsewhere));
    // The mark is back at zero even after the failed search, which had to go through the whole
    // loop.
    EXPECT_EQ(top->visitFlag, 0);
    // Undoes the self-reference and its count first; otherwise the node would still be counted as
    // held after the release below.
    top->elements[0].node = nullptr;
    --top->referenceCount;
    top->Release();
}

TEST_F(ScriptWatchTest, ClearDebugDisarmsTheDirective) {
    ScriptModule* module = Run("main:\n  debug_trace\n  var x = 1\n  return\n");
    ASSERT_NE(module, nullptr);
    ProgramInstance* instance = module->StartProgram(TextRef("main"));
    ASSERT_NE(instance, nullptr);
    instance->Resume();
    // Baseline for the second run: an unchanged total at the end means that run traced nothing.
    const int traced = hooks_.positions;
    EXPECT_GT(traced, 0);
    // A second run of the program finds the directive disarmed.
    instance->ClearDebug();
    EXPECT_EQ(instance->flags & (kInstanceLineTrace | kInstanceLocalTrace), 0u);
    // A new instance of the same program, so the directive must have been disarmed beyond the
    // instance that was cleared.
    ProgramInstance* again = module->StartProgram(TextRef("main"));
    ASSERT_NE(again, nullptr);
    again->Resume();
    EXPECT_EQ(hooks_.positions, traced);
}

}  // namespace
