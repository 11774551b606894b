// The core library's array functions, called from compiled scripts; sort
// against Python's stable sorted.
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "builtin_script_fixture.h"
#include "support/python_reference.h"

namespace builtin_test {
namespace {

using ArrayFunctionsTest = BuiltinScriptTest;

TEST_F(ArrayFunctionsTest, CompareEqualTakesEverythingAsWideText) {
    Check({
        {"var r = compareEqual(\"ab\", W(\"ab\"))\n", "1", ""},
        {"var r = compareEqual(W(\"ab\"), W(\"abc\"))\n", "0", ""},
        {"var e\nvar r = compareEqual(e, \"\")\n", "1", ""},
        {"var e\nvar r = compareEqual(\"a\", e)\n", "0", ""},
    });
}

TEST_F(ArrayFunctionsTest, NamedElements) {
    Check({
        {"var r = {1}\nsetValue(r, \"x\", 5)\nsetValue(r, \"x\", 6)\n", "{1, x: 6}", ""},
        {"var a = {.x = 2}\nvar r = getValue(a, \"x\")\n", "2", ""},
        // A missing element reads as the number 0, not as empty.
        {"var a = {.x = 2}\nvar r = getValue(a, \"y\")\n", "0", ""},
        {"var r = {.n = 1}\nincValue(r, \"n\")\nincValue(r, \"m\")\ndecValue(r, \"k\")\n",
         "{n: 2, m: 1, k: -1}", ""},
        {"var r = {.n = \"a\"}\nincValue(r, \"n\")\n", "{n: \"a\"}", "value not a number"},
        {"var a = {1; .x = 2; .x = 3}\nvar r = indexOf(a, \"x\")\n", "1", ""},
        {"var a = {1}\nvar r = indexOf(a, \"x\")\n", "-1", ""},
        {"var a = {1, 2}\nvar r = valueName(a, 0)\nsetValueName(a, 0, \"first\")\n"
         "r = valueName(a, 0)\n",
         "\"first\"", ""},
        {"var r = {.a = 1, .b = 2}\nsetValueName(r, \"b\", \"c\")\nsetValueName(r, \"z\", "
         "\"y\")\n",
         "{a: 1, c: 2}", ""},
        {"var a = {1}\nvar r = valueName(a, 1)\n", "<0>", "invalid array index: 1"},
        // The array functions work on variables only.
        {"var a = {.x = 1}\nvar r = getValue(copy(a), \"x\")\n", "<0>", "array variable required"},
        {"var r = 1\nappendValue({}, 2)\n", "1", "array variable required"},
    });
}

// The arguments are not one run of slots, so each new event is copied into
// the call's run: the copy holds no reference, and the call's reserved
// result keeps the only one until the call has read it.
TEST_F(ArrayFunctionsTest, ANewObjectCopiedAsAnArgumentLivesThroughTheCall) {
    ScriptModule* module =
        Run("var a = {1}\n"
            "insertValue(a, 0 + 0, CreateEvent())\n"
            "appendValue(a, \"k\" + \"\", CreateEvent())\n"
            "signal(a[0])\n");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    EXPECT_EQ(Dump(module, "a"), "{event: signaled, 1, k: event: active}");
}

TEST_F(ArrayFunctionsTest, InsertAppendAndDelete) {
    Check({
        {"var r = {1, 2, 3}\ninsertValue(r, 0, 9)\n", "{9, 1, 2, 3}", ""},
        {"var r = {1, 2, 3}\ninsertValue(r, 1, \"n\", 9)\n", "{1, n: 9, 2, 3}", ""},
        {"var r = {1, 2}\ninsertValue(r, 7, 9)\n", "{1, 2, 9}", ""},
        {"var r = {1, 2}\ninsertValue(r, -1, 9)\n", "{1, 2}", "invalid array index: -1"},
        // Past the end also beyond 32 bits; NaN is no index.
        {"var r = {1, 2}\ninsertValue(r, 3000000000, 9)\n", "{1, 2, 9}", ""},
        {"var z = 0\nvar r = {1, 2}\ninsertValue(r, 1 / z, \"n\", 9)\n", "{1, 2, n: 9}", ""},
        {"var r = {1, 2}\ninsert(r, 2147483648, {3})\n", "{1, 2, 3}", ""},
        {"var z = 0\nvar r = {1, 2}\ninsertValue(r, z / z, 9)\n", "{1, 2}",
         "invalid array index: nan"},
        {"var z = 0\nvar n = -1 / z\nvar r = {1, 2}\ninsert(r, n, {3})\n", "{1, 2}",
         "invalid array index: -inf"},
        {"var r = {1}\nappendValue(r, \"s\")\nappendValue(r, \"k\", (1, 2))\n",
         "{1, \"s\", k: (1, 2)}", ""},
        {"var r = {1, .x = 2, 3}\ndeleteValue(r, 0)\ndeleteValue(r, \"x\")\n"
         "deleteValue(r, \"none\")\n",
         "{3}", ""},
        {"var r = {1}\ndeleteValue(r, 1)\n", "{1}", "invalid array index: 1"},
        {"var r = {1, 2}\nvar b = {.p = 7, 8}\ninsert(r, 1, b)\n", "{1, p: 7, 8, 2}", ""},
        {"var r\ninsert(r, 0, {4, 5})\n", "{4, 5}", ""},
        {"var r = {1, 2}\ninsert(r, 1, r)\n", "{1, 1, 2, 2}", ""},
        {"var r = {1}\nappend(r, {2, .q = 3})\n", "{1, 2, q: 3}", ""},
        {"var r = {1}\nappend(r, r)\nappend(r, r)\n", "{1, 1, 1, 1}", ""},
        {"var r = 0\nappend(r, {2})\n", "{2}", ""},
    });
}

TEST_F(ArrayFunctionsTest, InsertedAndAppendedElementsAreCopies) {
    Check({
        {"var b = {{1}}\nvar r = {}\nappend(r, b)\nb[0][0] = 5\n", "{{1}}", ""},
        {"var a = {{1}, 2}\nvar r = copy(a)\na[0][0] = 5\na[1] = 6\n", "{{1}, 2}", ""},
        {"var r = copy({.x = \"s\", (1, 2)})\n", "{x: \"s\", (1, 2)}", ""},
        // A value from a variable holding an array is shared, as an
        // assignment would.
        {"var b = {1}\nvar r = {}\nappendValue(r, b)\nb[0] = 4\n", "{{4}}", ""},
    });
}

// An argument moved into its slot is taken as it is: a "&" or "*" that an
// earlier statement applied in that slot does not make it shared or
// replaced (here the loop's element read lands in the slot where the append
// before it built "&x" or "*x").
TEST_F(ArrayFunctionsTest, MovedArgumentsTakeNoShareOrReplaceOfTheirSlot) {
    const std::string loop = "for i = 0 to 0\n  appendValue(r, r[i])\nend\n";
    Check({
        {("var x = {1}\nvar log = {}\nvar r = {5}\nappend(log, &x)\n" + loop + "r[0] = 9\n")
             .c_str(),
         "{9, 5}", ""},
        {("var x = {1}\nvar log = {}\nvar r = {{7}}\nappend(log, *x)\n" + loop + "r[0][0] = 8\n")
             .c_str(),
         "{{8}, {8}}", ""},
    });
}

// A member or element read of a copy is bound into the copy's own list,
// which the copy's release after the statement lets go: the array read
// stays whole through the store, also from a copy too long for its list to
// be kept for reuse, and through a path of reads.
TEST_F(ArrayFunctionsTest, AnArrayReadFromACopyOutlivesTheCopy) {
    Check({
        {"var a = {.x = {1, 2}}\nvar r = copy(a).x\n", "{1, 2}", ""},
        {"var a = {1, 2, 3, 4, 5, 6, 7, 8, 9, .x = {1, 2}}\nvar r = copy(a).x\n", "{1, 2}", ""},
        {"var a = {.x = {.y = {1, 2}}}\nvar r = copy(a).x.y\n", "{1, 2}", ""},
        {"var a = {.x = {{1, 2}}}\nvar r = copy(a).x[0]\n", "{1, 2}", ""},
        {"var a = {.x = {1, 2}}\nvar r = copy(a).x[1]\n", "2", ""},
        {"var a = {.x = {1, 2}}\nvar r = copy(a).x.count\n", "2", ""},
        // The copy's elements are the array's own, not the original's.
        {"var a = {.x = {1, 2}}\nvar r = copy(a).x\nr[0] = 5\nr = {a.x[0], r[0]}\n", "{1, 5}", ""},
    });
}

// A condition or a loop bound read from a copy tests what was read; the
// copy is let go after that, each time round: a run gives back every node.
TEST_F(ArrayFunctionsTest, ConditionsAndBoundsReadFromACopy) {
    ScriptModule* module =
        Run("var a = {.x = {1}, .n = 3}\nvar r = 0\n"
            "go:\n"
            "  if copy(a).x\n    r = r + 1\n  end\n"
            "  while copy(a).x\n    r = r + 10\n    break\n  end\n"
            "  for i = 1 to copy(a).n\n    r = r + 100\n  end\n"
            "  for i = copy(a).n to 4\n    r = r + 1000\n  end\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    const int32_t before = context_->nodes.Count();
    ASSERT_TRUE(module->RunProgram(TextRef("go")));
    EXPECT_EQ(Dump(module, "r"), "2311");
    EXPECT_EQ(context_->nodes.Count(), before);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A with-block's object read from an element of an array that its
// statements grow follows the element into the grown storage; it went on
// writing through the freed storage, which the next list took over.
TEST_F(ArrayFunctionsTest, AWithBlockOnAnElementFollowsItsArrayGrowing) {
    const std::string before = "var b = {}\nb.count = 50\nvar r = {{1}}\nvar c = {1}\nvar t = 0\n";
    const std::string after = "  t = {9}\n  .[0] = 7\n}\nr.count = 1\n";
    const std::vector<std::string> growths = {
        "append(r, b)",          "insert(r, 1, b)", "appendValue(r, 1)",
        "setValue(r, \"k\", 1)", "r[60] = 0",       "r.count = 60",
    };
    std::vector<std::string> sources;
    for (const std::string& growth : growths) {
        sources.push_back(before + "r[0] {\n  " + growth + "\n" + after);
    }
    std::vector<Case> cases;
    for (const std::string& source : sources) cases.push_back({source.c_str(), "{{7}}", ""});
    Check(cases);
}

// A with-block's object read from an element that its statements remove
// (the array shrunk, cleared, deleted from or overwritten) becomes empty;
// it went on reading and writing through the freed storage. An element
// that stays, or a list another variable still shares, keeps it.
TEST_F(ArrayFunctionsTest, AWithBlockOnARemovedElementBecomesEmpty) {
    const std::string before =
        "var x = 4\nvar r = {{.b = 1}, {2}, {.b = 3}}\nvar q = 0\nvar t = 1\n";
    const std::string after = "  .b = 5\n  t = .b\n}\n";
    const std::vector<std::string> empty = {"Function not found: <0>.b = num",
                                            "Function not found: b(<0>)"};
    struct Variant {
        const char* head;  // the block's object
        const char* change;
        const char* r;  // r after the block
        const char* t;  // .b read after the write
        std::vector<std::string> errors;
    };
    const std::vector<Variant> variants = {
        {"r[2]", "r.count = 1", "{{b: 1}}", "<0>", empty},
        {"r[2]", "r.count = 0", "{}", "<0>", empty},
        {"r[0][0]", "r.count = 0", "{}", "<0>", empty},
        {"r[2]", "r = 0", "0", "<0>", empty},
        {"r[2]", "r = {}", "{}", "<0>", empty},
        {"r[2]", "r = &x", "4", "<0>", empty},
        {"r[2]", "deleteValue(r, 2)", "{{b: 1}, {2}}", "<0>", empty},
        {"r[1]", "deleteValue(r, 1)", "{{b: 1}, {b: 3}}", "<0>", empty},
        // The elements after a deleted one keep their objects.
        {"r[2]", "deleteValue(r, 0)", "{{2}, {b: 5}}", "5", {}},
        // Shrinking past the element leaves it as it is.
        {"r[0]", "r.count = 1", "{{b: 5}}", "5", {}},
        // r still holds the list q lets go of.
        {"r[2]", "q = r\n  q = &x", "{{b: 1}, {2}, {b: 5}}", "5", {}},
    };
    for (const Variant& v : variants) {
        const std::string source = before + v.head + " {\n  " + v.change + "\n" + after;
        SCOPED_TRACE(source);
        hooks_.errors.clear();
        ScriptModule* module = Run(source.c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(Dump(module, "r"), v.r);
        EXPECT_EQ(Dump(module, "t"), v.t);
        EXPECT_EQ(hooks_.errors, v.errors);
    }
}

// A with-block's object read from an element keeps to that element when
// its statements insert elements before it (the slots after the place
// moving up); it went on reading and writing the element that came to
// stand at its old place.
TEST_F(ArrayFunctionsTest, AWithBlockOnAnElementFollowsItPastInsertions) {
    const std::string before =
        "var b = {8, 9}\nvar r = {{.b = 1}, {.b = 2}, {.b = 3}}\nvar t = 0\n";
    const std::string after = "  .b = 5\n  t = .b\n}\n";
    struct Variant {
        const char* head;
        const char* change;
        const char* r;
    };
    const std::vector<Variant> variants = {
        {"r[1]", "insertValue(r, 0, 7)", "{7, {b: 1}, {b: 5}, {b: 3}}"},
        {"r[1]", "insertValue(r, 1, \"n\", 7)", "{{b: 1}, n: 7, {b: 5}, {b: 3}}"},
        {"r[1]", "insert(r, 0, b)", "{8, 9, {b: 1}, {b: 5}, {b: 3}}"},
        {"r[2]", "insert(r, 1, r)", "{{b: 1}, {b: 1}, {b: 2}, {b: 3}, {b: 2}, {b: 5}}"},
        // Inserting after the element leaves it where it is.
        {"r[1]", "insertValue(r, 2, 7)", "{{b: 1}, {b: 5}, 7, {b: 3}}"},
    };
    for (const Variant& v : variants) {
        const std::string source = before + v.head + " {\n  " + v.change + "\n" + after;
        SCOPED_TRACE(source);
        hooks_.errors.clear();
        ScriptModule* module = Run(source.c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(Dump(module, "r"), v.r);
        EXPECT_EQ(Dump(module, "t"), "5");
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    }
}

TEST_F(ArrayFunctionsTest, FindVarAndFindValue) {
    Check({
        {"var x = 2\nvar a = {1, 2}\nvar r = findValue(a, x)\n", "1", ""},
        {"var a = {\"a\", \"s\"}\nvar r = findValue(a, \"s\")\n", "1", ""},
        {"var a = {(1, 3), (1, 2)}\nvar r = findValue(a, (1, 2))\n", "1", ""},
        // Mixed types compare by truth, as the operator does.
        {"var a = {1, \"s\"}\nvar r = findValue(a, \"s\")\n", "0", ""},
        {"var a = {1}\nvar r = findValue(a, 3)\n", "-1", ""},
        {"var a = {1, 2}\nvar r = findVar(a, a[1])\n", "1", ""},
        {"var x = 2\nvar a = {2}\nvar r = findVar(a, x)\n", "-1", ""},
        {"var a = {2}\nvar r = findVar(a, 2)\n", "<0>", "variable required"},
    });
}

TEST_F(ArrayFunctionsTest, CopyOfAProgramCopiesItsBoundArguments) {
    ScriptModule* module =
        Run("var q = program p\nvar c\np: { var x }\n  return\ngo:\n  c = copy(q)\n  return\n");
    ASSERT_NE(module, nullptr);
    // q is bound to x = 1.
    ScriptValueNode* program = module->FindVariable(TextRef("q"))->node;
    ASSERT_EQ(program->type, kScriptProgram);
    const int32_t i = program->elements.AddSlot();
    program->elements[i].name = String::FromCString("x");
    ScriptValueNode* bound = context_->NewNode();
    bound->referenceCount = 1;
    bound->type = kScriptNumber;
    bound->number = 1.0f;
    program->elements[i].node = bound;
    ASSERT_TRUE(module->RunProgram(TextRef("go")));
    const ScriptValueNode* copy = module->FindVariable(TextRef("c"))->node;
    EXPECT_EQ(Dump(module, "c"), Dump(module, "q"));
    ASSERT_EQ(copy->elements.count, 1);
    EXPECT_EQ(Str(copy->elements[0].name.View()), "x");
    ASSERT_NE(copy->elements[0].node, bound);
    bound->number = 7.0f;
    EXPECT_EQ(copy->elements[0].node->number, 1.0f);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(ArrayFunctionsTest, SortNeedsOneKeyPerElement) {
    Check({
        {"var a = {\"a\", \"b\", \"c\"}\nvar r = sort(a, (3, 1, 2))\n", "{\"b\", \"c\", \"a\"}",
         ""},
        {"var a = {.x = 1, .y = 2}\nvar r = sort(a, (1, 0))\n", "{y: 2, x: 1}", ""},
        // The sorted array holds the same elements.
        {"var a = {1, 2}\nvar r = sort(a, (1, 0))\na[0] = 5\n", "{2, 5}", ""},
        {"var a = {1, 2}\nvar r = sort(a, Vector(1))\n", "<0>", "argument size mismatch"},
    });
}

// Copies, sorted arrays and removed elements give their nodes back: a
// second run leaves as many nodes as the first.
TEST_F(ArrayFunctionsTest, NodesAreReleased) {
    ScriptModule* module =
        Run("var a = {1, {2, 3}, .n = \"s\"}\nvar x = {}\nvar y = {}\n"
            "go:\n  for i = 1 to 20\n"
            "    var c = copy(a)\n    var s = sort(a, (3, 2, 1))\n    appendValue(x, c)\n"
            "    setValue(x, \"k\", s)\n    deleteValue(x, 0)\n    insert(y, 0, a)\n"
            "    append(y, c)\n    y.count = 0\n    var q = copy(program go)\n"
            "  end\n  x.count = 0\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("go")));
    const int32_t once = context_->nodes.Count();
    ASSERT_TRUE(module->RunProgram(TextRef("go")));
    EXPECT_EQ(context_->nodes.Count(), once);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A program value with bound arguments built for an argument is moved into
// the argument run, and the slot it was built in may be the one the call's
// result goes to: the call lets go of the bound arguments before it writes
// its result there.
TEST_F(ArrayFunctionsTest, BoundArgumentsOfAProgramArgumentAreReleased) {
    ScriptModule* module =
        Run("var g = {1}\nvar x = {}\n"
            "go:\n  appendValue(x, program h {.kk = g, .pp = {2, 3}})\n  x.count = 0\n  return\n"
            "h: { var kk = 0\n  var pp = 0 }\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("go")));
    const int32_t once = context_->nodes.Count();
    ASSERT_TRUE(module->RunProgram(TextRef("go")));
    EXPECT_EQ(context_->nodes.Count(), once);
    EXPECT_EQ(module->FindVariable(TextRef("g"))->node->referenceCount, 1);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// An operator whose result goes back into the slot of a program value with
// bound arguments (as it does for an argument built with enough
// temporaries) lets go of the bound arguments.
TEST_F(ArrayFunctionsTest, OperatorsOverAProgramValueReleaseItsBoundArguments) {
    ScriptModule* module =
        Run("var x = {}\nvar g = {1}\n"
            "go:\n  setValue(x, \"kk\", not program h {.kk = g, .pp = (4, 7, 4)})\n"
            "  setValue(x, \"pp\", program h {.kk = g, .pp = (4, 7, 4)} = 0)\n  return\n"
            "h: { var kk = 0\n  var pp = 0 }\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("go")));
    const int32_t once = context_->nodes.Count();
    ASSERT_TRUE(module->RunProgram(TextRef("go")));
    EXPECT_EQ(context_->nodes.Count(), once);
    EXPECT_EQ(module->FindVariable(TextRef("g"))->node->referenceCount, 1);
    EXPECT_EQ(Dump(module, "x"), "{kk: 0, pp: 0}");
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// Random keys with many ties, ordered by Python's stable sorted.
TEST_F(ArrayFunctionsTest, SortMatchesPythonsStableSort) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    ScriptModule* module = Run(
        "var n = 0\nvar keys\nvar a\nvar r\n"
        "go:\n  a = {}\n  var i = 0\n  while i < n\n    appendValue(a, i)\n    i = i + 1\n  end\n"
        "  r = sort(a, keys)\n  return\n");
    ASSERT_NE(module, nullptr);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pick(-4, 4);
    for (int n : {0, 1, 2, 7, 40, 200}) {
        std::vector<float> keys;
        std::string arguments;
        for (int i = 0; i < n; ++i) {
            keys.push_back(float(pick(random)) * 0.5f);
            arguments += (i ? "," : "") + std::to_string(keys.back());
        }
        module->SetGlobalNumber(TextRef("n"), float(n));
        ScriptValue vector;
        vector.SetVector(n, keys.data());
        ScriptValueNode* node = module->FindVariable(TextRef("keys"))->node;
        node->type = kScriptVector;
        node->text = vector.text;
        ASSERT_TRUE(module->RunProgram(TextRef("go")));
        bool ok = false;
        const std::string expected = RunPython(
            "import sys\n"
            "keys = [float(k) for k in sys.argv[1].split(',')] if sys.argv[1] else []\n"
            "order = sorted(range(len(keys)), key=lambda i: keys[i])\n"
            "print('{' + ', '.join(str(i) for i in order) + '}')\n",
            {arguments}, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(Dump(module, "r") + "\n", expected) << n;
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// The named-element functions against a list model of what they do: random
// runs of setValue, incValue, decValue, insertValue, appendValue,
// deleteValue, valueName, setValueName, getValue, indexOf, insert and append
// (also of the array into itself) on one array, with names that repeat, the
// empty name, and indexes negative, fractional, past the end, past 2^31,
// infinite and NaN. The array, the last result and the errors must agree.
struct ModelElement {
    std::string name;
    bool isNumber;
    float number;
    std::string text;
};
using ModelArray = std::vector<ModelElement>;

std::string NumberText(float x) {
    return Str(FormatFloat(x).View());
}
std::string ElementText(const ModelElement& e) {
    return e.isNumber ? NumberText(e.number) : "\"" + e.text + "\"";
}
std::string ArrayText(const ModelArray& a) {
    std::string out = "{";
    for (size_t i = 0; i < a.size(); ++i) {
        out +=
            (i > 0 ? ", " : "") + (a[i].name.empty() ? "" : a[i].name + ": ") + ElementText(a[i]);
    }
    return out + "}";
}
int FirstNamed(const ModelArray& a, const std::string& name) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name == name) return int(i);
    }
    return -1;
}

TEST_F(ArrayFunctionsTest, NamedElementFunctionsFollowAListModel) {
    struct Index {
        const char* source;
        float value;
    };
    // The indexes that need arithmetic are read from variables.
    const Index indexes[] = {{"0", 0},     {"1", 1},          {"2", 2},           {"5", 5},
                             {"-1", -1},   {"-0.5", -0.5f},   {"2.7", 2.7f},      {"big", 3e9f},
                             {"nan", NAN}, {"inf", INFINITY}, {"ninf", -INFINITY}};
    const char* const names[] = {"x", "y", "k", ""};
    std::mt19937 random(3);
    for (int run = 0; run < 600; ++run) {
        ModelArray a;
        std::vector<std::string> errors;
        std::string result = "<0>";
        std::string source =
            "var z = 0\nvar nan = z / z\nvar inf = 1 / z\nvar ninf = -1 / z\n"
            "var big = 3000000000\nvar m1 = 0 - 1\nvar a = {}\nvar r\ngo:\n";
        const int steps = 1 + int(random() % 12);
        for (int step = 0; step < steps; ++step) {
            const Index& index = indexes[random() % std::size(indexes)];
            const std::string at = index.source;
            const std::string name = names[random() % std::size(names)];
            const std::string quoted = "\"" + name + "\"";
            ModelElement value{"", random() % 3 != 0, float(int(random() % 4) - 1), ""};
            if (!value.isNumber) value.text = std::string(1, char('a' + random() % 3));
            const std::string valueSource = !value.isNumber    ? "\"" + value.text + "\""
                                            : value.number < 0 ? "m1"
                                                               : NumberText(value.number);
            // An index that may lie past the end (insertions), and one that
            // must name an element.
            const bool insertable = index.value > -1.0f;
            const size_t insertAt =
                index.value >= float(a.size()) ? a.size() : size_t(insertable ? index.value : 0);
            const float truncated = std::trunc(index.value);
            const bool inside = truncated >= 0.0f && truncated < float(a.size());
            const std::string badIndex = "invalid array index: " + NumberText(index.value);
            switch (random() % 12) {
                case 0: {
                    source += "  setValue(a, " + quoted + ", " + valueSource + ")\n";
                    const int i = FirstNamed(a, name);
                    value.name = name;
                    if (i < 0) {
                        a.push_back(value);
                    } else {
                        a[size_t(i)] = value;
                    }
                    break;
                }
                case 1: {
                    const bool up = random() % 2 != 0;
                    source +=
                        std::string(up ? "  incValue(a, " : "  decValue(a, ") + quoted + ")\n";
                    const int i = FirstNamed(a, name);
                    if (i < 0) {
                        a.push_back({name, true, up ? 1.0f : -1.0f, ""});
                    } else if (!a[size_t(i)].isNumber) {
                        errors.push_back("value not a number");
                    } else {
                        a[size_t(i)].number += up ? 1.0f : -1.0f;
                    }
                    break;
                }
                case 2: {
                    const bool named = random() % 2 != 0;
                    source += "  insertValue(a, " + at + (named ? ", " + quoted : "") + ", " +
                              valueSource + ")\n";
                    if (!insertable) {
                        errors.push_back(badIndex);
                        break;
                    }
                    value.name = named ? name : "";
                    a.insert(a.begin() + long(insertAt), value);
                    break;
                }
                case 3: {
                    const bool named = random() % 2 != 0;
                    source +=
                        "  appendValue(a, " + (named ? quoted + ", " : "") + valueSource + ")\n";
                    value.name = named ? name : "";
                    a.push_back(value);
                    break;
                }
                case 4:
                    source += "  deleteValue(a, " + at + ")\n";
                    if (!inside) {
                        errors.push_back(badIndex);
                    } else {
                        a.erase(a.begin() + long(truncated));
                    }
                    break;
                case 5: {
                    source += "  deleteValue(a, " + quoted + ")\n";
                    const int i = FirstNamed(a, name);
                    if (i >= 0) a.erase(a.begin() + i);
                    break;
                }
                case 6:
                    source += "  r = valueName(a, " + at + ")\n";
                    if (!inside) errors.push_back(badIndex);
                    result = inside ? "\"" + a[size_t(truncated)].name + "\"" : "<0>";
                    break;
                case 7: {
                    const std::string to = names[random() % std::size(names)];
                    if (random() % 2 != 0) {
                        source += "  setValueName(a, " + at + ", \"" + to + "\")\n";
                        if (!inside) {
                            errors.push_back(badIndex);
                        } else {
                            a[size_t(truncated)].name = to;
                        }
                    } else {
                        source += "  setValueName(a, " + quoted + ", \"" + to + "\")\n";
                        const int i = FirstNamed(a, name);
                        if (i >= 0) a[size_t(i)].name = to;
                    }
                    break;
                }
                case 8: {
                    source += "  r = getValue(a, " + quoted + ")\n";
                    const int i = FirstNamed(a, name);
                    result = i < 0 ? "0" : ElementText(a[size_t(i)]);
                    break;
                }
                case 9:
                    source += "  r = indexOf(a, " + quoted + ")\n";
                    result = NumberText(float(FirstNamed(a, name)));
                    break;
                case 10: {
                    // A block of up to two numbered elements, held by a
                    // variable: a temporary array beside a computed
                    // argument would be refused as a move.
                    ModelArray block;
                    std::string literal = "{";
                    for (int j = 0, n = int(random() % 3); j < n; ++j) {
                        const std::string blockName = names[random() % std::size(names)];
                        block.push_back({blockName, true, float(7 + j), ""});
                        literal += (j > 0 ? ", " : "") +
                                   (blockName.empty() ? "" : "." + blockName + " = ") +
                                   NumberText(float(7 + j));
                    }
                    literal += "}";
                    source += "  var b" + std::to_string(step) + " = " + literal + "\n";
                    const std::string b = "b" + std::to_string(step);
                    if (random() % 2 != 0) {
                        source += "  append(a, " + b + ")\n";
                        a.insert(a.end(), block.begin(), block.end());
                    } else {
                        source += "  insert(a, " + at + ", " + b + ")\n";
                        if (!insertable) {
                            errors.push_back(badIndex);
                        } else {
                            a.insert(a.begin() + long(insertAt), block.begin(), block.end());
                        }
                    }
                    break;
                }
                default: {
                    const ModelArray copy = a;
                    if (random() % 2 != 0) {
                        source += "  append(a, a)\n";
                        a.insert(a.end(), copy.begin(), copy.end());
                    } else {
                        source += "  insert(a, " + at + ", a)\n";
                        if (!insertable) {
                            errors.push_back(badIndex);
                        } else {
                            a.insert(a.begin() + long(insertAt), copy.begin(), copy.end());
                        }
                    }
                    break;
                }
            }
            if (a.size() > 64) break;
        }
        source += "  return\n";
        SCOPED_TRACE(source);
        hooks_.errors.clear();
        ScriptModule* module = Run(source);
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(module->RunProgram(TextRef("go")));
        ASSERT_EQ(Dump(module, "a"), ArrayText(a));
        ASSERT_EQ(Dump(module, "r"), result);
        ASSERT_EQ(hooks_.errors, errors);
    }
}

}  // namespace
}  // namespace builtin_test
