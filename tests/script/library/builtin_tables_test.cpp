// The core library's program and table functions, run from compiled scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "script/library/builtin_functions.h"
#include "script/table/table_node.h"
#include "script/vm/native_call_hooks.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"
#include "support/python_reference.h"
#include "support/script_compile.h"
#include "support/script_report_recorder.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::Str;

// Compiles small scripts that call the program and table functions, runs them, and compares the
// globals they leave behind with expected values. Load only compiles; each test then runs the top
// level, which creates and initialises the globals, and where needed sets inputs from C++ and runs
// a labelled program of the same script. Results are read from the variables' nodes through Global
// and Text, while errors reported by the calls gather in hooks_. Load hands out a counted
// reference, so a test ends with Release, before TearDown drops the context.
class BuiltinTablesTest : public ::testing::Test {
protected:
    // hooks_ is built over table_ while the table is still empty, so the functions have to be
    // registered here, before a script is loaded. Table values get value services of their own,
    // installed on top of the module services.
    void SetUp() override {
        InstallModuleServices();
        InstallTableValueServices();
        RegisterCoreScriptClasses();
        RegisterProgramFunctions(table_);
        RegisterTableFunctions(table_);
        InstallScriptRunHooks(&hooks_);
    }
    // The context goes first, while the hooks and the value services are still installed, so that
    // whatever its destruction releases can still reach them.
    void TearDown() override {
        context_.reset();
        // hooks_ is a member of the fixture and dies with it; leaving the pointer installed would
        // let it dangle into the next test.
        InstallScriptRunHooks(nullptr);
        ResetScriptValueServices();
    }

    // Returns null when the script does not load, which callers assert on before using the module.
    // The top level has not run at this point, so input globals must be set after RunTopLevel or
    // its initialisers would overwrite them.
    ScriptModule* Load(const std::string& source) {
        ScriptModule* module =
            test_support::LoadTestModule(*context_, source, "script\\builtins.script");
        if (module == nullptr) return nullptr;
        // This reference belongs to the caller and is balanced by the Release at the end of each
        // test.
        module->AddRef();
        // The module reads time through a pointer into the fixture. No test here changes now_, so
        // time stands still and a sleeping program keeps sleeping.
        module->clock = now_;
        return module;
    }
    // Hands out the variable's own node, not a copy, and takes no reference to it. A write through
    // the pointer changes the script's global directly, which the test of a table value without a
    // table relies on. Null means that the name is not a variable.
    static ScriptValueNode* Global(ScriptModule* module, const char* name) {
        ScriptElementSlot* slot = module->FindVariable(TextRef(name));
        return slot != nullptr ? slot->node : nullptr;
    }
    static std::string Text(ScriptModule* module, const char* name) {
        return Str(module->GetGlobalString(TextRef(name)).View());
    }

    NativeModuleTable table_;
    // Must be declared after table_, because it is constructed from it.
    test_support::RecordingHooks<> hooks_{table_};
    std::unique_ptr<ScriptContext> context_ = std::make_unique<ScriptContext>();
    double now_[2] = {0.0, 0.0};
};

TEST_F(BuiltinTablesTest, ProgramFunctions) {
    // The top level adds 1 to counter, so the value tells whether the initialiser and the
    // statements after it have both run. The braces after helper declare its parameters, while
    // local belongs to its body.
    ScriptModule* module = Load(
        "var p = findProgram(\"helper\")\nvar none = findProgram(\"nothing\")\n"
        "var pv = publicVar(p)\nvar n = pv.count\nvar s = script()\n"
        "var counter = 0\ncounter = counter + 1\n"
        "helper: { var speed = 1\n var name = \"x\" }\n  var local = 2\n  return\n"
        "waiter:\n  sleep 100\n  return\n"
        "stopper:\n  clearState(findProgram(\"waiter\"))\n  return\n"
        "reset:\n  clearData()\n  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    // The message is evaluated only when the check fails, so errors[0] is not read from an empty
    // list. The check also shows that looking up an unknown program reports nothing.
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];

    ScriptValueNode* p = Global(module, "p");
    ASSERT_EQ(p->type, kScriptProgram);
    // A program value is a pair: the module in object and the program's index within that module's
    // image in number.
    EXPECT_EQ(p->object, module);
    int32_t program = 0;
    // The index is stored as integer bits in the number field, so the bytes are copied out;
    // converting the field's numeric value would not give the index back.
    memcpy(&program, &p->number, sizeof(program));
    EXPECT_EQ(program, module->image->FindProgram(TextRef("helper")));
    EXPECT_EQ(Global(module, "none")->type, kScriptEmpty);

    // One empty element per parameter, named after it; locals are not.
    ScriptValueNode* pv = Global(module, "pv");
    ASSERT_EQ(pv->type, kScriptArray);
    ASSERT_EQ(pv->elements.count, 2);
    EXPECT_EQ(Str(pv->elements[0].name.View()), "speed");
    EXPECT_EQ(Str(pv->elements[1].name.View()), "name");
    // The defaults 1 and "x" are not evaluated into the elements.
    EXPECT_EQ(pv->elements[0].node->type, kScriptEmpty);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 2.0f);

    EXPECT_EQ(Global(module, "s")->type, kScriptModuleType);
    EXPECT_EQ(Global(module, "s")->object, module);

    // clearState stops the running instances of that program.
    ProgramInstance* waiting = module->StartProgram(TextRef("waiter"));
    ASSERT_NE(waiting, nullptr);
    // Holds the instance across the stop, because IsStopped is read from it afterwards, when the
    // module may have let go of it.
    ++waiting->referenceCount;
    // The clock stays at 0, so the instance is still inside its sleep of 100.
    EXPECT_FALSE(waiting->IsStopped());
    EXPECT_TRUE(module->RunProgram(TextRef("stopper")));
    EXPECT_TRUE(waiting->IsStopped());
    waiting->Release();

    // clearData gives every global a fresh value and runs the top level again.
    module->SetGlobalNumber(TextRef("counter"), 10.0f);
    EXPECT_TRUE(module->RunProgram(TextRef("reset")));
    // A fresh 0 plus the top level's 1 gives 1. Without the reset the result would be 11, and
    // without the second run of the top level the addition would be missing.
    EXPECT_EQ(module->GetGlobalNumber(TextRef("counter")), 1.0f);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    module->Release();
}

// The run program reads the json global and spreads the answers over the other globals. bad and
// badn start at 5, so an empty value there proves that the failed call overwrote them. A failed
// lookup does not end the program: copy and formatJson come after both and still deliver.
constexpr char kTableScript[] =
    "var json = \"\"\nvar t = 0\nvar n = 0\nvar id1 = 0\nvar idOut = 0\nvar a = 0\n"
    "var inner = 0\nvar first = 0\nvar vn = 0\nvar gv = 0\nvar ib = 0\nvar im = 0\n"
    "var bad = 5\nvar badn = 5\nvar c = 0\nvar out = 0\nvar list = 0\n"
    "run:\n"
    "  t = translateJson(json)\n"
    "  n = elementCount(t)\n"
    "  id1 = elementId(t, 1)\n"
    "  idOut = elementId(t, 9)\n"
    "  a = element(t, \"a\")\n"
    "  inner = element(element(t, \"b\"), \"c\")\n"
    "  first = element(t, 0.7)\n"
    "  vn = valueName(t, 2)\n"
    "  gv = getValue(t, \"a\")\n"
    "  ib = indexOf(t, \"b\")\n"
    "  im = indexOf(t, \"zz\")\n"
    "  bad = element(t, \"zz\")\n"
    "  badn = element(t, 3)\n"
    "  c = copy(t)\n"
    "  list = c.count\n"
    "  out = formatJson(c)\n"
    "  return\n";

TEST_F(BuiltinTablesTest, TableReadsJsonInAndOut) {
    ScriptModule* module = Load(kTableScript);
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    // Set after the top level, whose first statement makes json an empty string.
    module->SetGlobalString(TextRef("json"),
                            TextRef(R"({"a": 1.5, "b": {"c": "x"}, "d": [1, 2]})"));
    EXPECT_TRUE(module->RunProgram(TextRef("run")));
    // Only direct children count: a, b and d, at indexes 0, 1 and 2.
    EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 3.0f);
    EXPECT_EQ(Text(module, "id1"), "b");
    // An index past the end yields an empty string rather than an empty value, and reports no
    // error.
    EXPECT_EQ(Global(module, "idOut")->type, kScriptString);
    EXPECT_EQ(Text(module, "idOut"), "");
    EXPECT_EQ(module->GetGlobalNumber(TextRef("a")), 1.5f);
    EXPECT_EQ(Text(module, "inner"), "x");
    // The index 0.7 is cut to 0 and finds a; rounding would have picked b.
    EXPECT_EQ(module->GetGlobalNumber(TextRef("first")), 1.5f);
    EXPECT_EQ(Text(module, "vn"), "d");
    EXPECT_EQ(module->GetGlobalNumber(TextRef("gv")), 1.5f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("ib")), 1.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("im")), -1.0f);
    // Misuse leaves the result empty.
    EXPECT_EQ(Global(module, "bad")->type, kScriptEmpty);
    // Three children make 2 the last valid index, so 3 is the first one refused.
    EXPECT_EQ(Global(module, "badn")->type, kScriptEmpty);
    ASSERT_EQ(hooks_.errors.size(), 2u);
    // rfind with position 0 tests for a prefix only.
    EXPECT_EQ(hooks_.errors[0].rfind("invalid table index: ", 0), 0u) << hooks_.errors[0];
    EXPECT_NE(hooks_.errors[0].find("zz"), std::string::npos) << hooks_.errors[0];
    EXPECT_EQ(hooks_.errors[1], "invalid table index: 3");

    // copy: named elements, nested arrays for children with children.
    ScriptValueNode* c = Global(module, "c");
    ASSERT_EQ(c->type, kScriptArray);
    ASSERT_EQ(c->elements.count, 3);
    EXPECT_EQ(Str(c->elements[1].name.View()), "b");
    ScriptValueNode* b = c->elements[1].node;
    ASSERT_EQ(b->type, kScriptArray);
    ASSERT_EQ(b->elements.count, 1);
    EXPECT_EQ(Str(b->elements[0].name.View()), "c");
    EXPECT_EQ(Str(b->elements[0].node->text.View()), "x");
    EXPECT_EQ(module->GetGlobalNumber(TextRef("list")), 3.0f);
    // The order of the keys survives the trip through the table and the copied array, and the text
    // is written without spaces.
    EXPECT_EQ(Text(module, "out"), R"({"a":1.5,"b":{"c":"x"},"d":[1,2]})");

    // The table lives while a value holds it.
    ScriptValueNode* t = Global(module, "t");
    ASSERT_EQ(t->type, kScriptTable);
    // The nested lookups and the copy leave no hold on the tree, so the count is back to the one
    // value in t.
    EXPECT_EQ(static_cast<TableNode*>(t->object)->owner->useCount, 1);
    module->Release();
}

// A child read straight from translateJson's result holds the tree, which
// the result's release after the statement would otherwise free under it.
TEST_F(BuiltinTablesTest, AChildReadFromANewTableKeepsTheTree) {
    // The three statements cover access by name, by index and through two levels, each on a table
    // that no variable holds.
    ScriptModule* module = Load(
        "var json = \"\"\nvar m = 0\nvar e = 0\nvar v = 0\n"
        "run:\n"
        "  m = translateJson(json).b\n"
        "  e = translateJson(json)[1]\n"
        "  v = translateJson(json).b.c\n"
        "  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    module->SetGlobalString(TextRef("json"), TextRef(R"({"a": 1.5, "b": {"c": "x", "d": 2}})"));
    EXPECT_TRUE(module->RunProgram(TextRef("run")));
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    for (const char* name : {"m", "e"}) {
        SCOPED_TRACE(name);
        ScriptValueNode* child = Global(module, name);
        ASSERT_EQ(child->type, kScriptTable);
        // Each statement parsed its own tree, so m and e do not share one, and each is the single
        // holder of its tree.
        EXPECT_EQ(static_cast<TableNode*>(child->object)->owner->useCount, 1);
        ScriptValue value;
        value.BindVariable(module->FindVariable(TextRef(name)));
        EXPECT_EQ(Str(ScriptValue::DumpText(value).View()), "table {c: \"x\", d: 2}");
    }
    EXPECT_EQ(Text(module, "v"), "x");
    module->Release();
}

// A table value with no table behind it (what a compiled table's node of
// that type loads as) reads as an empty table.
TEST_F(BuiltinTablesTest, ATableValueWithoutATableIsEmpty) {
    // The results start with values that differ from the expected ones, so a call that left its
    // variable alone would be noticed.
    ScriptModule* module = Load(
        "var t = 0\n var n = 5\n var id = \"x\"\n var ix = 5\n var e = 1\n var f = 1\n"
        " var c = 0\n var p = 1\n"
        "run:\n"
        "  p = t.a\n"
        "  n = elementCount(t)\n"
        "  id = elementId(t, 0)\n"
        "  ix = indexOf(t, \"a\")\n"
        "  e = element(t, \"a\")\n"
        "  f = element(t, 0)\n"
        "  c = copy(t)\n"
        "  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    ScriptValueNode* t = Global(module, "t");
    ASSERT_NE(t, nullptr);
    // The node is altered by hand after the top level has run, since running it later would put
    // the number 0 back into t.
    t->type = kScriptTable;
    t->object = nullptr;
    EXPECT_TRUE(module->RunProgram(TextRef("run")));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 0.0f);
    EXPECT_EQ(Text(module, "id"), "");
    EXPECT_EQ(module->GetGlobalNumber(TextRef("ix")), -1.0f);
    EXPECT_EQ(Global(module, "e")->type, kScriptEmpty);
    EXPECT_EQ(Global(module, "f")->type, kScriptEmpty);
    // Copying gives a real array with no elements, not an empty value.
    ASSERT_EQ(Global(module, "c")->type, kScriptArray);
    EXPECT_EQ(Global(module, "c")->elements.count, 0);
    // Only the last error is compared; it comes from the lookup by index, which runs after the
    // lookup by name.
    EXPECT_EQ(hooks_.errors.back(), "invalid table index: 0");
    // Its value text is that of an empty table.
    ScriptValue empty;
    empty.type = kScriptTable;
    TextBuilder dump;
    ScriptValue::DumpInto(dump, empty);
    EXPECT_EQ(Str(TextRef(dump.Data(), dump.Length())), "table {}");
    module->Release();
}

// JSON through translateJson, copy and formatJson reads back in Python as
// the same document, escapes included.
TEST_F(BuiltinTablesTest, FormatJsonRoundTripsThroughPython) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // Raw strings keep the backslashes for the JSON reader. The numbers are exact in a float, so
    // no rounding enters the comparison.
    const char* documents[] = {
        R"({"plain": "text", "n": -3.25, "big": 1000, "zero": 0})",
        R"({"quote": "say \"hi\"", "slash": "a\\b", "ctl": "tab\there\nnew\u0001"})",
        R"({"na\"me": 1, "nested": {"deep": {"deeper": [1, [2, 3], {"k": "v"}]}}})",
        R"({"unicode": "caf\u00e9 \u20ac", "list": ["a", "b\\"]})",
    };
    ScriptModule* module = Load(kTableScript);
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        module->SetGlobalString(TextRef("json"), TextRef(document));
        // None of these documents has a key a, so the run program's lookups report errors that do
        // not matter here. It still goes on to formatJson.
        hooks_.errors.clear();
        EXPECT_TRUE(module->RunProgram(TextRef("run")));
        const std::string out = Text(module, "out");
        ASSERT_FALSE(out.empty());
        bool ok = false;
        // Python compares the parsed values, so spacing, the order of keys and the choice of
        // escapes make no difference.
        const std::string same = RunPython(
            "import json, sys\n"
            "print(json.loads(sys.argv[1]) == json.loads(sys.argv[2]))\n",
            {document, out}, &ok);
        EXPECT_TRUE(ok) << out;
        EXPECT_EQ(same, "True\n") << out;
    }
    module->Release();
}

// JSON has no form for infinities or not-a-number: they are written as
// null, so the document stays one that JSON readers take.
TEST_F(BuiltinTablesTest, FormatJsonWritesNumbersWithoutAValueAsNull) {
    // Division by zero reports no error in a script: z / z is not-a-number and 1 / z an infinity.
    // Named elements become an object, unnamed ones a list.
    ScriptModule* module = Load(
        "var z = 0\nvar out = 0\n"
        "run:\n"
        "  out = formatJson({.n = z / z, .p = 1 / z, .m = -1 / z, .v = {z / z, -0.25}})\n"
        "  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_TRUE(module->RunProgram(TextRef("run")));
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    const std::string out = Text(module, "out");
    EXPECT_EQ(out, R"({"n":null,"p":null,"m":null,"v":[null,-0.25]})");
    if (PythonAvailable()) {
        bool ok = false;
        // Python's reader accepts NaN and Infinity by default; parse_constant is called for
        // exactly those words, so raising there makes the check strict.
        const std::string read = RunPython(
            "import json, sys\n"
            "def refuse(name): raise ValueError(name)\n"
            "print(json.loads(sys.argv[1], parse_constant=refuse))\n",
            {out}, &ok);
        EXPECT_TRUE(ok) << out;
        EXPECT_EQ(read, "{'n': None, 'p': None, 'm': None, 'v': [None, -0.25]}\n") << out;
    }
    module->Release();
}

TEST_F(BuiltinTablesTest, FormatJsonRefusesWhatJsonCannotHold) {
    // The outermost array must have names throughout, so {1, 2} is refused. Inside it, an array
    // without names becomes a list and an empty one becomes [], but names and unnamed elements may
    // not mix. The 5 in a, b and c must give way to an empty value.
    ScriptModule* module = Load(
        "var text = \"\"\nvar a = 5\nvar b = 5\nvar c = 5\nvar d = 0\n"
        "a = formatJson({1, 2})\n"
        "b = formatJson({.x = 1, .p = findProgram(\"f\")})\n"
        "c = formatJson({.x = {.y = 1, 2}})\n"
        "d = formatJson({.s = text, .w = {\"a\", {}}})\n"
        "f:\n  return\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_EQ(Global(module, "a")->type, kScriptEmpty);
    EXPECT_EQ(Global(module, "b")->type, kScriptEmpty);
    EXPECT_EQ(Global(module, "c")->type, kScriptEmpty);
    EXPECT_EQ(Text(module, "d"), R"({"s":"","w":["a",[]]})");
    // The errors follow the order of the statements for a, b and c; the one for d adds none.
    const std::vector<std::string> expected = {"unnamed element", "invalid type used: program",
                                               "unnamed element"};
    EXPECT_EQ(hooks_.errors, expected);
    module->Release();
}

}  // namespace
