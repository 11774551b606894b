/*
 * Runs small scripts through the compiler and the virtual machine and checks how variables,
 * arrays, vectors, binaries, tables and modules are read, written, shared and released. Most tests
 * load source into the fixture's context, run its top level, then compare the text dump of a
 * global and the exact list of reported errors. The later ones start a program and call the
 * host-side setters on its instance directly, working on the same variables a script would. Three
 * native functions supply values that the script sources here do not write as literals. The run
 * hooks are installed globally, so they must be in place before a module loads and must outlive
 * the context that reports to them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/table/table_node.h"
#include "script/vm/native_call_hooks.h"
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

using test_support::Str;

// What Mod hands to scripts. It must be set before a script that calls Mod runs its top level.
ScriptModule* g_other = nullptr;

int32_t Bin(NativeCall* call) {
    call->result->type = kScriptBinary;
    // The explicit length keeps the four zero bytes; a string measured up to its terminator would
    // be empty. Index 3 is therefore the last valid one, and index 4 the first that the tests
    // expect to fail.
    call->result->text = String("\0\0\0\0", 4);
    return 0;
}
int32_t Mod(NativeCall* call) {
    call->result->SetObject(kScriptModuleType, g_other);
    return 0;
}
// A new table read from JSON; its reserved result holds it.
int32_t Cells(NativeCall* call) {
    auto* table = new DataTable();
    const char json[] = R"({"full": {"x": 1}, "empty": {}, "rows": [[], 2]})";
    // The length leaves out the array's terminating zero. Children keep their JSON order, which
    // the index tests rely on: full is 0, empty is 1, rows is 2, and within rows the empty list is
    // 0 and the number 2 is 1.
    table->ParseJson(String(json, int32_t(sizeof(json) - 1)));
    call->result->SetObject(kScriptTable, &table->root);
    return 0;
}

const NativeFunctionRecord kNatives[] = {
    {Bin, 0, "Bin", {}},
    {Mod, 0, "Mod", {}},
    {Cells, 'c', "Cells", {}},
};

// Adds notices, watch notifications and a count of debugger calls to what the base class records.
// The error list and the watching switch that the tests use come from that base.
class Hooks : public test_support::RecordingHooks<> {
public:
    using RecordingHooks::RecordingHooks;
    void ReportNotice(ProgramInstance*, TextRef text) override { notices.push_back(Str(text)); }
    void DebuggerHook(ProgramInstance&) override { ++hooks; }
    void WatchNotify(ProgramInstance&, ScriptElementSlot* slot, TextRef suffix,
                     const ScriptValue& value) override {
        // The line joins slot name, suffix and value, so the shape tells what was written: a
        // variable gives "a = {1}", an unnamed element gives " = 2", and a length gives "a.count =
        // 3".
        watched.push_back(Str(slot->name.View()) + Str(suffix) + " = " +
                          Str(ScriptValue::DumpText(value).View()));
    }
    std::vector<std::string> notices;
    std::vector<std::string> watched;
    int hooks = 0;
};

struct Case {
    const char* source;  // defines r
    const char* dump;    // the dump of r
    // Compared whole and in order, so an empty list demands that the source reports no error at
    // all.
    std::vector<std::string> errors;
};

class ScriptVariablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallModuleServices();
        InstallTableValueServices();
        RegisterCoreScriptClasses();
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), kNatives, std::size(kNatives)));
        // The installed pointer refers to a member of the fixture, so TearDown has to take it out
        // again before the fixture is destroyed.
        InstallScriptRunHooks(&hooks_);
    }
    void TearDown() override {
        // The context is destroyed while the hooks are still installed, so anything its teardown
        // reports still has a receiver.
        context_.reset();
        InstallScriptRunHooks(nullptr);
    }

    ScriptModule* Load(const std::string& source, const char* path = "vars.script") {
        return test_support::LoadTestModule(*context_, source, path);
    }
    // A failed load comes back as null, which callers assert on. Errors raised while the top level
    // runs do not change the result; they are found in the hooks' list.
    ScriptModule* Run(const std::string& source) {
        ScriptModule* module = Load(source);
        if (module != nullptr) module->RunTopLevel();
        return module;
    }
    // The variable must exist in the module, since the lookup result is bound unchecked. The text
    // is taken before the value is cleared, because the dump reads through the binding.
    static std::string Dump(ScriptModule* module, const char* name) {
        ScriptValue value;
        value.BindVariable(module->FindVariable(TextRef(name)));
        const String text = ScriptValue::DumpText(value);
        value.Clear();
        return Str(text.View());
    }

    // Each case loads its own module into the one shared context, so only the error list needs
    // resetting between cases. A source that does not load ends the loop, and the cases after it
    // are not run.
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.source);
            hooks_.errors.clear();
            ScriptModule* module = Run(c.source);
            ASSERT_NE(module, nullptr);
            EXPECT_EQ(Dump(module, "r"), c.dump);
            EXPECT_EQ(hooks_.errors, c.errors);
        }
    }

    // Members are built in this order: the hooks take the table in their constructor, so the table
    // has to come first.
    NativeModuleTable table_;
    Hooks hooks_{table_};
    std::unique_ptr<ScriptContext> context_ = std::make_unique<ScriptContext>();
};

// An assignment writes into the node a name refers to, which is why names sharing an array see
// each other's writes. Growth fills the gap with empty values: writing index 5 of a two-element
// array gives six elements, with 2 to 4 empty. A refused index or length leaves the variable as it
// was.
TEST_F(ScriptVariablesTest, StoresShareArraysAndCopyScalars) {
    const std::vector<Case> cases = {
        // An array held by a variable is shared by the assignment.
        {"var b = {1, 2}\nvar a = b\nb[0] = 5\nvar r = a[0]\n", "5", {}},
        // Writing past the end grows a temporary's array.
        {"var a = {1, 2}\na[5] = 0\nvar r = a\n", "{1, 2, <0>, <0>, <0>, 0}", {}},
        // A scalar stored over a shared array changes both names.
        {"var x = {1}\nvar y = x\nx = 3\nvar r = y\n", "3", {}},
        // Writing into an empty variable makes it an array.
        {"var r\nr[2] = 1\n", "{<0>, <0>, 1}", {}},
        {"var r\nvar i = -1\nr[i] = 1\n", "<0>", {"invalid array index: -1"}},
        // A length makes any variable an array.
        {"var r = 5\nr.count = 2\n", "{<0>, <0>}", {}},
        {"var r = {1, 2, 3}\nr.count = 1\n", "{1}", {}},
        {"var r = {1}\nvar n = -1\nr.count = n\n", "{1}", {"invalid array size: -1"}},
    };
    Check(cases);
}

// A member of a list or of a call's result is read from the temporary's own
// element list: the temporary lasts until what was read has been stored.
TEST_F(ScriptVariablesTest, MembersOfTemporaryArraysOutliveTheRead) {
    Check({
        {"var r = {.a = {1, 2}, .b = 3}.a\n", "{1, 2}", {}},
        {"var r\nr = {.a = 5, .long = {\"s\", {6}}}.long\n", "{\"s\", {6}}", {}},
        {"var r = {.a = {.bb = {7}}}.a.bb\n", "{7}", {}},
        {"var r = {.a = 1, .b = 2}.b\n", "2", {}},
    });
    // Of the temporaries only what r holds is left: its array and two numbers.
    context_ = std::make_unique<ScriptContext>();
    // Runs in a context of its own, so nodes left by the cases above cannot enter the count.
    ScriptModule* module = Run("var r = {.a = {1, 2}, .b = {3, 4, 5}}.a\n");
    ASSERT_NE(module, nullptr);
    int32_t nodes = 0;
    // The head and tail are sentinels inside the context, not values, so the walk starts after one
    // and stops at the other.
    for (ScriptValueNode* node = context_->nodes.head.next; node != &context_->nodes.tail;
         node = node->next) {
        ++nodes;
    }
    // The whole literal describes eight values: the outer list, .a with two numbers and .b with
    // three. Five of them, the outer list and all of .b, must be gone.
    EXPECT_EQ(nodes, 3);
}

// An index is cut toward zero before the range check, so 2.9 reads element 2 and -0.5 reads
// element 0. The path (1, 1, 2) first picks {3, (7, 8, 9)}, then the vector, then its component 2,
// which is 9. A path that fails at any step is reported with all its components.
TEST_F(ScriptVariablesTest, IndexedReadsTruncateAndCheckTheirContainers) {
    const std::vector<Case> cases = {
        {"var a = {10, 11, 12}\nvar i = 2.9\nvar r = a[i]\n", "12", {}},
        {"var a = {10, 11, 12}\nvar i = -0.5\nvar r = a[i]\n", "10", {}},
        {"var a = {10, 11, 12}\nvar i = 3\nvar r = a[i]\n", "<0>", {"invalid array index: 3"}},
        {"var a = {.k = 1}\nvar i = \"k\"\nvar r = a[i]\n", "<0>", {"invalid array index: \"k\""}},
        {"var n = 3\nvar i = 0\nvar r = n[i]\n", "<0>", {"array variable required"}},
        // Vectors and binaries read empty out of range, without a message.
        {"var v = (1, 2)\nvar i = 1\nvar r = v[i]\n", "2", {}},
        {"var v = (1, 2)\nvar i = 5\nvar r = v[i]\n", "<0>", {}},
        {"var b = Bin()\nvar i = 4\nvar r = b[i]\n", "<0>", {}},
        // Index vectors walk nested containers from the first component.
        {"var a = {{1, 2}, {3, (7, 8, 9)}}\nvar p = (1, 1, 2)\nvar r = a[p]\n", "9", {}},
        {"var a = {{1, 2}}\nvar p = (0, 5)\nvar r = a[p]\n", "<0>", {"invalid index: (0, 5)"}},
        {"var a = {(1, 2)}\nvar p = (0, 7, 0)\nvar r = a[p]\n",
         "<0>",
         {"invalid index: (0, 7, 0)"}},
        {"var a = {1, 2}\nvar p = (1, 0)\nvar r = a[p]\n", "<0>", {"invalid index: (1, 0)"}},
        // Members.
        {"var a = {.k = 1}\nvar r = a.zz\n", "<0>", {"missing element: zz"}},
        {"var a = {.k = 4}\nvar r = a.k\n", "4", {}},
    };
    Check(cases);
}

TEST_F(ScriptVariablesTest, IndexedWritesOfVectorsBinariesAndPaths) {
    const std::vector<Case> cases = {
        {"var r = (1, 2)\nvar i = 5\nr[i] = 1\n", "(1, 2)", {"invalid vector index: 5"}},
        {"var r = (1, 2)\nvar i = 1.5\nr[i] = 9\n", "(1, 9)", {}},
        {"var r = (1, 2)\nvar i = 0\nr[i] = \"x\"\n", "(1, 2)", {"value not a number: \"x\""}},
        {"var r = Bin()\nvar i = 1\nr[i] = 256\n", "0x00000000", {"value out of range: 256"}},
        {"var r = Bin()\nvar i = 1\nr[i] = -1\n", "0x00000000", {"value out of range: -1"}},
        {"var r = Bin()\nvar i = 1\nr[i] = 12.9\n", "0x000C0000", {}},
        // A byte takes 0 to 255: a number above 255 is refused, not truncated.
        {"var r = Bin()\nvar i = 1\nr[i] = 255\n", "0x00FF0000", {}},
        {"var r = Bin()\nvar i = 1\nr[i] = 255.5\n", "0x00000000", {"value out of range: 255.5"}},
        {"var r = Bin()\nr.b = 255\n", "0x00FF0000", {}},
        {"var r = Bin()\nr.b = 255.5\n", "0x00000000", {"value out of range: 255.5"}},
        {"var r = Bin()\nr.b = -0.5\n", "0x00000000", {"value out of range: -0.5"}},
        {"var r = Bin()\nvar i = 4\nr[i] = 1\n", "0x00000000", {"invalid vector index: 4"}},
        // Constant components go through the same checks.
        {"var r = (1, 2)\nr.b = 7\n", "(1, 7)", {}},
        {"var r = (1, 2)\nr.c = 7\n", "(1, 2)", {"invalid vector index: 2"}},
        // Paths select arrays by reference and apply the last component.
        {"var r = {{1}, 2}\nvar p = (0, 2)\nr[p] = 5\n", "{{1, <0>, 5}, 2}", {}},
        {"var r = {(1, 2)}\nvar p = (0, 1)\nr[p] = 5\n", "{(1, 5)}", {}},
        {"var r = {(1, 2)}\nvar p = (0, 3)\nr[p] = 5\n", "{(1, 2)}", {"invalid vector index: 3"}},
        {"var r = {1}\nvar p = (0, 0)\nr[p] = 5\n", "{1}", {"array variable required"}},
        {"var r = {1}\nvar p = (4, 0)\nr[p] = 5\n", "{1}", {"invalid array index: (4, 0)"}},
        // A value read from the array being grown survives the move of its storage.
        {"var a = {{1, 2}}\nvar i = 0\nvar j = 1000\na[j] = a[i]\nvar r = a[j]\na.count = 1\n",
         "{1, 2}",
         {}},
        {"var r = 3\nvar i = 0\nvar s = \"x\"\ns[i] = 1\n", "3", {"array variable required"}},
    };
    Check(cases);
}

// Inside a with-block the object is read through its variable, so a
// component the block wrote reads back as written, as r.a would.
TEST_F(ScriptVariablesTest, AWithBlockReadsTheComponentsItWrote) {
    // In the first case .a becomes 7, .b reads that 7 and becomes 14, and .c adds both to 21. Had
    // the block worked on a copy taken at its start, .b and .c would stay 0. Replacing r as a
    // whole inside the block is seen as well: after r = (8, 9), .b reads 9.
    const std::vector<Case> cases = {
        {"var r = (0, 0, 0)\nr { .a = 7; .b = .a * 2; .c = .a + .b }\n", "(7, 14, 21)", {}},
        {"var r = (0, 0)\nvar i = 0\nr { .[i] = 5; .b = .[i] + 1 }\n", "(5, 6)", {}},
        {"var r = (1, 2)\nr { .a = 4; r = . + (1, 1) }\n", "(5, 3)", {}},
        {"var r = (1, 2)\nr { r = (8, 9); .a = .b }\n", "(9, 9)", {}},
        {"var r = Bin()\nr { .a = 1; .b = .a + 1 }\n", "0x01020000", {}},
        {"var a = {(0, 0)}\na[0] { .a = 3; .b = .a }\nvar r = a[0]\n", "(3, 3)", {}},
    };
    Check(cases);
}

TEST_F(ScriptVariablesTest, ModuleMembersReadGlobalsThenPrograms) {
    // Has to run first: the next script calls Mod at its top level, which reads this pointer.
    g_other = Run("var g = 7\nopen:\n  return\n");
    ASSERT_NE(g_other, nullptr);
    ScriptModule* module =
        Run("var m = Mod()\nvar a = m.g\nvar b = m.open\nvar c = m.none\nm.g = 9\nm.none = 1\n");
    ASSERT_NE(module, nullptr);
    // Still 7 although m.g is set to 9 afterwards, because reading a number member copied it.
    EXPECT_EQ(Dump(module, "a"), "7");
    // The other module has no global called open, so the lookup goes on to its programs and yields
    // the program itself as a value.
    EXPECT_EQ(module->FindVariable(TextRef("b"))->node->type, kScriptProgram);
    EXPECT_EQ(Dump(module, "c"), "<0>");
    EXPECT_EQ(g_other->GetGlobalNumber(TextRef("g")), 9.0f);
    // The same unknown name gives two messages: the first comes from reading m.none, the second
    // from assigning to it.
    EXPECT_EQ(hooks_.errors,
              (std::vector<std::string>{"missing element: none", "missing variable: none"}));
}

TEST_F(ScriptVariablesTest, TablesReadChildrenByIndexAndPath) {
    // Replaces the fixture's hooks for this test, so errors must be read from the local object.
    struct TableHooks : Hooks {
        using Hooks::Hooks;
        void ResolveImport(ScriptModule& module, int32_t i) override {
            // Only imports marked with the table importer are loaded here, but the check that
            // follows runs for each import passed in.
            if (Str(module.image->Import(i).importer.View()) == "table") module.LoadTableImport(i);
            module.CheckImports(i);
        }
    } hooks{table_};
    InstallScriptRunHooks(&hooks);
    // Each line of the table block is a row and each word a cell, both counted from 0. The path
    // (1, 1) therefore goes to the row "back 2" and to its second cell, the number 2.
    ScriptModule* module =
        Run("[doors] = table {\r\nfront 1\r\nback 2\r\n}\r\nvar t = doors\r\nvar i = 1\r\n"
            "var p = (1, 1)\r\nvar a = t[p]\r\nvar b = t[i]\r\ni = 2\r\nvar c = t[i]\r\n"
            "var d = t.side\r\n");
    ASSERT_NE(module, nullptr);
    // Rows are unnamed children holding their cells.
    EXPECT_EQ(Dump(module, "a"), "2");
    EXPECT_EQ(Dump(module, "b"), "table {[0]: \"back\", [1]: 2}");
    EXPECT_EQ(Dump(module, "c"), "<0>");
    EXPECT_EQ(hooks.errors,
              (std::vector<std::string>{"invalid table index: 2", "missing element: side"}));
    // The context must go while the local hooks still exist, and the fixture's hooks must be back
    // before this scope ends, or the installed pointer would refer to a destroyed object. TearDown
    // then finds no context left to reset.
    context_.reset();
    InstallScriptRunHooks(&hooks_);
}

// A child without children of its own reads as its own value: an empty cell
// is the empty value, not a table; a child with children stays a table.
TEST_F(ScriptVariablesTest, TableChildrenWithoutChildrenReadAsTheirValue) {
    // e and i reach the same empty child, once by name and once by index 1. p and n read the two
    // entries of rows, the empty list and the number 2.
    ScriptModule* module =
        Run("var t = Cells()\nvar e = t.empty\nvar i = t[1]\nvar p = t[(2, 0)]\n"
            "var n = t[(2, 1)]\nvar f = t.full\n");
    ASSERT_NE(module, nullptr);
    for (const char* name : {"e", "i", "p"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(module->FindVariable(TextRef(name))->node->type, kScriptEmpty);
    }
    EXPECT_EQ(Dump(module, "n"), "2");
    EXPECT_EQ(Dump(module, "f"), "table {x: 1}");
    // The streamed message is evaluated only when the check fails, and then the list has at least
    // one entry, so indexing it is valid.
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(ScriptVariablesTest, BoundArgumentsThatMatchNoParameterAreReported) {
    // The braces after the label declare the parameter k with the default 1. The body copies it to
    // a global, so the test can see which value arrived.
    ScriptModule* module = Run("var got = 0\nh: { var k = 1 }\n  got = k\n  return\n");
    ASSERT_NE(module, nullptr);
    ScriptHandlerRef handler;
    handler.Set(module, module->image->FindProgram(TextRef("h")));
    ASSERT_TRUE(handler.arguments.Resize(2));
    const char* names[] = {"zz", "k"};
    for (int i = 0; i < 2; ++i) {
        handler.arguments[i].name.AssignRef(TextRef(names[i]));
        ScriptValueNode* node =
            ScriptValueNode::NewElementNode(&handler.arguments[i], &context_->nodes);
        node->type = kScriptNumber;
        // Gives zz the value 2 and k the value 3, both different from the parameter's default.
        node->number = float(i + 2);
    }
    EXPECT_TRUE(module->CallHandler(handler));
    // k is matched by name although it is the second argument, and the unmatched zz before it
    // neither stops the call nor shifts the rest.
    EXPECT_EQ(module->GetGlobalNumber(TextRef("got")), 3.0f);
    EXPECT_EQ(hooks_.errors, (std::vector<std::string>{"cannot match argument: zz = 2"}));
}

// An error's dump of the offending value is the bounded one of a value's
// text: a large array does not end up whole in every error line.
TEST_F(ScriptVariablesTest, ErrorsDumpALargeValueOnlyInPart) {
    // The array is used as its own index, which is invalid and makes the error quote all 5000
    // elements as the offending value. Dumped in full, that would take about 25,000 characters.
    ScriptModule* module =
        Run("var a = {}\na.count = 5000\nvar x = a[a]\nh: { var k = 1 }\n  return\n");
    ASSERT_NE(module, nullptr);
    // A bound argument that matches no parameter, holding the same array.
    ScriptHandlerRef handler;
    handler.Set(module, module->image->FindProgram(TextRef("h")));
    ASSERT_TRUE(handler.arguments.Resize(1));
    handler.arguments[0].name.AssignRef(TextRef("zz"));
    handler.arguments[0].node = module->FindVariable(TextRef("a"))->node;
    // The argument now points at the variable's node as a second holder. Assigning the raw pointer
    // does not count it, so the count is raised by hand; otherwise releasing both holders would
    // drop one reference too many.
    ++handler.arguments[0].node->referenceCount;
    EXPECT_TRUE(module->CallHandler(handler));

    ASSERT_EQ(hooks_.errors.size(), 2u);
    const std::string starts[] = {"invalid array index: {<0>, <0>, ",
                                  "cannot match argument: zz = {<0>, <0>, "};
    for (int i = 0; i < 2; ++i) {
        const std::string& error = hooks_.errors[size_t(i)];
        // Checks the prefix only, and prints at most 80 characters on failure, so an unbounded
        // dump would not flood the test output.
        EXPECT_EQ(error.rfind(starts[i], 0), 0u) << error.substr(0, 80);
        EXPECT_LT(error.size(), starts[i].size() + size_t(kTextBuilderLong)) << starts[i];
    }
}

TEST_F(ScriptVariablesTest, AssignmentsAndLengthsNotifyWatches) {
    // Set before the run, because the first expected notification comes from the declaration of a
    // itself.
    hooks_.watching = true;
    ScriptModule* module = Run("var a = {1}\na[0] = 2\na.count = 3\n");
    ASSERT_NE(module, nullptr);
    // The second entry has no name because the notification carries the element's slot, and
    // element 0 was never named. The length is reported on the variable's slot with a suffix, and
    // its value is the new count.
    EXPECT_EQ(hooks_.watched, (std::vector<std::string>{"a = {1}", " = 2", "a.count = 3"}));
}

TEST_F(ScriptVariablesTest, LocalTraceReportsNewLocalsAsNotices) {
    // debug_watch comes before the declaration, so x is created while the trace is on and yields
    // exactly one notice.
    ScriptModule* module = Run("main:\n  debug_watch\n  var x = 1\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    EXPECT_EQ(hooks_.notices, (std::vector<std::string>{"new local: x"}));
    EXPECT_TRUE(hooks_.errors.empty());
    EXPECT_EQ(hooks_.hooks, 1);
}

TEST_F(ScriptVariablesTest, HostSettersNameElementsAndFindThemByName) {
    ScriptModule* module = Run("var a\nvar s\nhost:\n  return\n");
    ASSERT_NE(module, nullptr);
    ProgramInstance* host = module->StartProgram(TextRef("host"));
    ASSERT_NE(host, nullptr);
    ScriptElementSlot* a = module->FindVariable(TextRef("a"));
    ScriptElementSlot* s = module->FindVariable(TextRef("s"));
    // Naming element 1 of an empty variable turns it into an array of two; element 0 stays empty
    // until the next call fills it.
    host->SetNamedElement(a, 1, TextRef("speed"), 3.0f);
    host->SetNamedElementString(a, 0, TextRef("name"), TextRef("gate"));
    // Finds the element by name and stores a truth value: 5 becomes 1, which the dump below shows.
    host->SetElementBool(a, TextRef("speed"), 5.0f);
    // A name that is not there is passed over: no element is added and no error is reported.
    host->SetElementNumber(a, TextRef("absent"), 5.0f);
    const float v[2] = {1.0f, 2.0f};
    host->SetNamedElementVector(a, 2, TextRef("at"), 2, v);
    EXPECT_EQ(Dump(module, "a"), "{name: \"gate\", speed: 1, at: (1, 2)}");
    ScriptElementSlot* added = host->GetOrAddElement(a, TextRef("extra"));
    ASSERT_NE(added, nullptr);
    // A name already present returns its own slot without growing the list, so the pointer in
    // added stays valid for the next call.
    EXPECT_EQ(host->GetOrAddElement(a, TextRef("speed")), &a->node->elements[1]);
    host->SetWideString(added, WTextRef(u"w"));
    EXPECT_EQ(a->node->elements.count, 4);
    host->SetFromElement(s, &a->node->elements[0]);
    EXPECT_EQ(Dump(module, "s"), "\"gate\"");
    // Any number other than zero counts as true, negative ones included, and is stored as 1.
    host->SetBool(s, -2.0f);
    EXPECT_EQ(Dump(module, "s"), "1");
    // Any element list takes copies by name.
    ScriptValue text;
    text.SetString(TextRef("east"));
    // A known name is overwritten in place and an unknown one is appended at the end. Clearing the
    // source before the dump shows that the elements do not depend on it.
    ASSERT_TRUE(a->node->elements.SetByName(TextRef("name"), text, &context_->nodes));
    ASSERT_TRUE(a->node->elements.SetByName(TextRef("new"), text, &context_->nodes));
    text.Clear();
    EXPECT_EQ(Dump(module, "a"),
              "{name: \"east\", speed: 1, at: (1, 2), extra: wstr \"w\", new: \"east\"}");
    EXPECT_TRUE(hooks_.errors.empty());
}

// The element forms grow the array to the element they name; an element of
// that array given as the source, or a value loaded from one, follows its
// element when the growth moves the list.
TEST_F(ScriptVariablesTest, HostElementSettersFollowTheirSourceIntoTheGrownArray) {
    ScriptModule* module = Run("var a = {{5}, 6}\nhost:\n  return\n");
    ASSERT_NE(module, nullptr);
    ProgramInstance* host = module->StartProgram(TextRef("host"));
    ASSERT_NE(host, nullptr);
    ScriptElementSlot* a = module->FindVariable(TextRef("a"));
    // The source is a slot of the very list that grows from 2 to 41 elements, so its address may
    // be stale by the time it is read. The two calls below repeat this with values bound to
    // elements 0 and 1.
    host->SetNamedElementFromElement(a, 40, TextRef("x"), &a->node->elements[0]);
    ScriptValue inner;
    inner.BindVariable(&a->node->elements[0]);
    host->SetNamedElementValue(a, 300, TextRef("y"), inner);
    ScriptValue six;
    six.BindVariable(&a->node->elements[1]);
    host->SetNamedElementValue(a, 1000, TextRef("z"), six);
    const ScriptValueArray& list = a->node->elements;
    ASSERT_EQ(list.count, 1001);
    // The arrays are shared, the number copied.
    EXPECT_EQ(list[40].node, list[0].node);
    EXPECT_EQ(list[300].node, list[0].node);
    // Slots 0, 40 and 300 are the three holders. The value inner is still bound here and adds no
    // reference to the node.
    EXPECT_EQ(list[0].node->referenceCount, 3);
    // A number gets a node of its own, so later writes to element 1 do not reach element 1000.
    EXPECT_NE(list[1000].node, list[1].node);
    EXPECT_EQ(list[1000].node->number, 6.0f);
    EXPECT_EQ(Str(list[300].name.View()), "y");
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A value loaded from the variable that the element form turns into an
// array keeps its object through the turn: the table the variable held
// lives on in the element.
TEST_F(ScriptVariablesTest, HostElementValueFromTheVariableItselfKeepsItsObject) {
    ScriptModule* module = Run("var t = Cells()\nhost:\n  return\n");
    ASSERT_NE(module, nullptr);
    ProgramInstance* host = module->StartProgram(TextRef("host"));
    ASSERT_NE(host, nullptr);
    ScriptElementSlot* t = module->FindVariable(TextRef("t"));
    ASSERT_EQ(t->node->type, kScriptTable);
    // A plain pointer that holds no use of its own. It can be read after the setter only because
    // the new element keeps the table alive.
    auto* table = static_cast<TableNode*>(t->node->object)->owner;
    ASSERT_EQ(table->useCount, 1);
    ScriptValue value;
    value.BindVariable(t);
    host->SetNamedElementValue(t, 1, TextRef("old"), value);
    // Cleared before the use count is checked, so that the element in the array is the only holder
    // left to count.
    value.Clear();
    EXPECT_EQ(Dump(module, "t"), "{<0>, old: table {full, empty, rows}}");
    EXPECT_EQ(table->useCount, 1);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// Host code may ask for any length: a negative one leaves the variable as
// it is, and an element list slot is not named for it.
TEST_F(ScriptVariablesTest, HostLengthsBelowZeroLeaveTheArrayAlone) {
    ScriptModule* module = Run("var a = {1, {2, 3}}\nvar b = \"x\"\nhost:\n  return\n");
    ASSERT_NE(module, nullptr);
    ProgramInstance* host = module->StartProgram(TextRef("host"));
    ASSERT_NE(host, nullptr);
    // Switched on after the script has run, so only notifications caused by the host calls below
    // would be recorded.
    hooks_.watching = true;
    ScriptElementSlot* a = module->FindVariable(TextRef("a"));
    for (int32_t n : {-1, -2, INT32_MIN}) {
        SCOPED_TRACE(n);
        host->SetArrayCount(a, n);
        host->SetArrayCount(module->FindVariable(TextRef("b")), n);
        EXPECT_EQ(host->SetNamedArray(a->node->elements, 1, TextRef("inner"), n), nullptr);
    }
    // The second element still has no name, which shows that the refused call stopped before
    // naming the slot.
    EXPECT_EQ(Dump(module, "a"), "{1, {2, 3}}");
    EXPECT_EQ(Dump(module, "b"), "\"x\"");
    EXPECT_TRUE(hooks_.watched.empty()) << hooks_.watched[0];
    // Zero is a valid length: the slot takes the name, and its former content {2, 3} gives way to
    // an empty array.
    ASSERT_NE(host->SetNamedArray(a->node->elements, 1, TextRef("inner"), 0), nullptr);
    EXPECT_EQ(Dump(module, "a"), "{1, inner: {}}");
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(ScriptVariablesTest, ContextsCountTheirNodesAndTheBytesTheyHold) {
    ScriptModule* module = Run("var a = {1, .name = \"gate\"}\nvar b = 2\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(context_->NodeCount(), 4);  // a, its two elements, b
    const int64_t before = context_->MemorySize();
    // The total must exceed the bare nodes, since the element list and its text take memory as
    // well.
    EXPECT_GT(before, int64_t(4 * sizeof(ScriptValueNode)));
    const ScriptValueArray& elements = module->FindVariable(TextRef("a"))->node->elements;
    EXPECT_GE(elements.MemorySize(), int64_t(2 * sizeof(ScriptElementSlot)));
    ScriptModule* grown = Run("var c = {1, 2, 3, 4, 5, 6, 7, 8}\n");
    ASSERT_NE(grown, nullptr);
    // The first module's four nodes remain although the second is loaded under the same path. The
    // new array and its eight numbers add nine, giving 13.
    EXPECT_EQ(context_->NodeCount(), 13);
    EXPECT_GT(context_->MemorySize(), before + int64_t(9 * sizeof(ScriptValueNode)));
}

}  // namespace
