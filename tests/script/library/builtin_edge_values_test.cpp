// The core library and the interpreter's own operations on values at the
// edges of their range: numbers that are NaN, infinite, -0, huge, tiny,
// negative or not whole where a count, index or size is wanted; empty and
// odd texts; empty arrays and arrays of mixed types. Each gives its result
// or its error, never a conversion the number does not fit.
#include <deque>
#include <string>
#include <vector>

#include "builtin_script_fixture.h"
#include "script/table/table_node.h"

using namespace script;

namespace builtin_test {
namespace {

// The edge numbers as variables (the compiler takes no exponents).
const std::string kEdges =
    "var z = 0\n"
    "var nan = z / z\n"
    "var inf = 1 / z\n"
    "var ninf = -1 / z\n"
    "var nz = -z\n"
    "var huge = 340000000000000000000000000000000000000\n"
    "var tiny = 1 / huge\n";

// The float nearest to 3.4e38 (huge) as dumps and errors print it.
const std::string kHuge = "339999995214436424907732413799364296704";

// Each row is a source that defines r after the edge numbers, the dump of
// r and the one error reported, or "".
class EdgeValuesTest : public BuiltinScriptTest {
protected:
    // The base set-up runs first; the table services are added on top of it for the rows that work
    // on the result of translateJson.
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        InstallTableValueServices();
    }

    // Puts the edge variables in front of each row's source and passes the rows on to Check of the
    // base fixture. Because of that prefix a row can use nan, inf, ninf, nz, huge and tiny by
    // name, and must not declare z or those names again with another meaning. A dump of "<0>"
    // stands for an empty value: writing r[2.5] to {1} gives {1, <0>, 2}, where the skipped
    // element 1 shows the same mark.
    void CheckEdges(const std::vector<std::vector<std::string>>& table) {
        std::vector<Case> cases;
        for (const std::vector<std::string>& row : table) {
            // The cases hold bare pointers into these strings. Adding at the end of a deque leaves
            // its elements in place, whereas a growing vector would move them, and a short string
            // keeps its characters inside the object, so earlier pointers would dangle.
            kept_.push_back(kEdges + row[0]);
            const char* source = kept_.back().c_str();
            kept_.push_back(row[1]);
            const char* dump = kept_.back().c_str();
            kept_.push_back(row[2]);
            // The order is source, dump, error. All three pointers refer to kept_, which is a
            // member and so is still there when Check reads them.
            cases.push_back({source, dump, kept_.back().c_str()});
        }
        Check(cases);
    }

private:
    // The texts stay where they are for the cases to point at.
    std::deque<std::string> kept_;
};

// A fraction is cut toward zero before the range is checked: substr("abc", 0.9, 1.9) takes index 0
// and count 1 and gives "a", and element("abc", -0.5) reads index 0. A number that does not fit is
// reported with the value the script passed, not with what a conversion made of it. Format and
// scan differ: where they cannot give a text or value, r is empty and no error is reported.
TEST_F(EdgeValuesTest, TextFunctions) {
    // The same float prints in two ways. Error texts and dumps show its exact digits, as in kHuge,
    // while str and "%.0f" stop after 17 significant digits and fill up with zeros. tiny is about
    // 2.94e-39, below the smallest normal float, so str gives "0" though "%e" still shows it. "%d"
    // turns nan and huge into -2147483648, the lowest 32-bit integer. A one followed by sixty
    // zeros is past the float range, so scan and num read it as inf.
    CheckEdges({
        {"var r = substr(\"abc\", nan)\n", "<0>", "invalid string index: nan"},
        {"var r = substr(\"abc\", inf)\n", "<0>", "invalid string index: inf"},
        {"var r = substr(\"abc\", ninf)\n", "<0>", "invalid string index: -inf"},
        {"var r = substr(\"abc\", huge)\n", "<0>", "invalid string index: " + kHuge},
        {"var r = substr(\"abc\", -huge)\n", "<0>", "invalid string index: -" + kHuge},
        {"var r = substr(\"abc\", nz)\n", "\"abc\"", ""},
        {"var r = substr(\"abc\", tiny)\n", "\"abc\"", ""},
        {"var r = substr(\"abc\", 0, nan)\n", "<0>", "parameter out of range: nan"},
        {"var r = substr(\"abc\", 0, huge)\n", "<0>", "parameter out of range: " + kHuge},
        {"var r = substr(\"abc\", 1, ninf)\n", "<0>", "parameter out of range: -inf"},
        {"var r = substr(\"abc\", 1, nz)\n", "\"\"", ""},
        {"var r = substr(\"abc\", 0.9, 1.9)\n", "\"a\"", ""},
        {"var r = substr(W(\"ab\"), nan)\n", "<0>", "invalid string index: nan"},
        {"var r = substr(W(\"ab\"), 0, inf)\n", "<0>", "parameter out of range: inf"},
        {"var r = element(\"abc\", nan)\n", "<0>", "invalid string index: nan"},
        {"var r = element(\"abc\", huge)\n", "<0>", "invalid string index: " + kHuge},
        {"var r = element(\"abc\", -0.5)\n", "\"a\"", ""},
        {"var r = element(\"\", 0)\n", "<0>", "invalid string index: 0"},
        {"var r = trimSpace(\"\")\n", "\"\"", ""},
        {"var r = length(\"\")\n", "0", ""},
        {"var r = str(nan)\n", "<0>", ""},
        {"var r = str(inf)\n", "<0>", ""},
        {"var r = str(huge)\n", "\"339999995214436350000000000000000000000\"", ""},
        {"var r = str(tiny)\n", "\"0\"", ""},
        {"var r = format(\"%d\", nan)\n", "\"-2147483648\"", ""},
        {"var r = format(\"%d\", huge)\n", "\"-2147483648\"", ""},
        {"var r = format(\"%f\", nan)\n", "<0>", ""},
        {"var r = format(\"%f\", ninf)\n", "<0>", ""},
        {"var r = format(\"%.0f\", huge)\n", "\"339999995214436350000000000000000000000\"", ""},
        {"var r = format(\"%.60f\", huge)\n", "<0>", ""},
        {"var r = format(\"%e\", tiny)\n", "\"2.941177e-039\"", ""},
        {"var r = format(\"%99999999999d\", 1)\n", "<0>", ""},
        {"var r = format(\"%.99999999999d\", 1)\n", "\"" + std::string(76, '0') + "1\"", ""},
        {"var r = format(\"%d %d\", (nan, inf))\n", "\"-2147483648 -2147483648\"", ""},
        {"var r = format(\"%f\", (nan))\n", "<0>", ""},
        {"var r = format(\"%s\", \"\")\n", "\"\"", ""},
        {"var r = format(\"\", {})\n", "\"\"", ""},
        {"var r = format({\"\", W(\"\")})\n", "wstr \"\"", ""},
        {"var r = scan(\"1" + std::string(60, '0') + "\", \"#\")\n", "(inf)", ""},
        {"var r = scan(\"-0\", \"#\")\n", "(-0)", ""},
        {"var r = num(\"1" + std::string(60, '0') + "\")\n", "inf", ""},
        {"var r = num(\"\")\n", "<0>", ""},
        {"var r = num(W(\"\"))\n", "<0>", ""},
    });
}

// Rounding functions pass nan, infinities and -0 through unchanged, while integer division refuses
// operands that do not fit. Idiv(7, tiny) fails because the divisor becomes 0 when cut to an
// integer. The random functions appear only with arguments whose expected result does not depend
// on the draw, such as Rnd(0) and IntRnd(0.9), so the table stays repeatable.
TEST_F(EdgeValuesTest, Numbers) {
    // Comparisons with nan are false, so Min and Max keep the value they started from: Min(nan, 1)
    // is nan but Max(1, nan) is 1, and swapping arguments changes the result. The Idiv row with
    // -9223371487098961920 uses the float next to -2^63, which is 2^63 - 2^39 in size, so its
    // negation still fits 64 bits. Inc(huge) changes nothing because neighbouring floats there are
    // 2^104 apart.
    CheckEdges({
        {"var r = Round(nan)\n", "nan", ""},
        {"var r = Round(huge)\n", kHuge, ""},
        {"var r = Round(ninf)\n", "-inf", ""},
        {"var r = Int(nan)\n", "nan", ""},
        {"var r = Ceil((huge, ninf, nz))\n", "(" + kHuge + ", -inf, -0)", ""},
        {"var r = Frac(inf)\n", "nan", ""},
        {"var r = Frac(huge)\n", "0", ""},
        {"var r = Frac(1, 0)\n", "nan", ""},
        {"var r = Idiv(huge, 1)\n", "<0>", "parameter out of range: " + kHuge},
        {"var r = Idiv(1, nan)\n", "<0>", "parameter out of range: nan"},
        {"var r = Idivr(-huge, 3)\n", "<0>", "parameter out of range: -" + kHuge},
        {"var r = Idivr(7, nz)\n", "<0>", "parameter out of range: -0"},
        {"var r = Idiv(7, tiny)\n", "<0>", "parameter out of range: 0"},
        {"var r = Idiv(-9223371487098961920, -1)\n", "9223371487098961920", ""},
        {"var r = Abs(ninf)\n", "inf", ""},
        {"var r = Sqrt(-1)\n", "nan", ""},
        {"var r = Ln(0)\n", "-inf", ""},
        {"var r = Exp(100)\n", "inf", ""},
        {"var r = Pow(huge, 2)\n", "inf", ""},
        {"var r = Ctg(0)\n", "inf", ""},
        {"var r = Atan2(nan, 1)\n", "nan", ""},
        {"var r = Rnd(nan)\n", "nan", ""},
        {"var r = Rnd(0)\n", "0", ""},
        {"var r = IntRnd(nan)\n", "<0>", ""},
        {"var r = IntRnd(huge)\n", "<0>", ""},
        {"var r = IntRnd(ninf)\n", "<0>", ""},
        {"var r = IntRnd(-1)\n", "<0>", ""},
        {"var r = IntRnd(0)\n", "0", ""},
        {"var r = IntRnd(0.9)\n", "0", ""},
        {"var r = RoundRnd(nan)\n", "<0>", ""},
        {"var r = RoundRnd(huge)\n", "<0>", ""},
        {"var r = RoundRnd(-1)\n", "0", ""},
        {"var r = RoundRnd(-2)\n", "<0>", ""},
        {"var r = Min(nan, 1)\n", "nan", ""},
        {"var r = Max(1, nan)\n", "1", ""},
        {"var r = Max((nan, 1, inf))\n", "nan", ""},
        {"var r = Min(Vector(0))\n", "<0>", ""},
        {"var r = Sign(nan)\n", "nan", ""},
        {"var r = Sign(nz)\n", "-0", ""},
        {"var r = Sign((ninf, tiny, nz))\n", "(-1, 1, -0)", ""},
        {"var r = Lerp(inf, 1, 0)\n", "inf", ""},
        {"var r = Lerp(Vector(0), Vector(0), nan)\n", "()", ""},
        {"var r = huge\nInc(r)\n", kHuge, ""},
        {"var r = nan\nDec(r)\n", "nan", ""},
    });
}

// A row that reports an error also shows the target vector unchanged, so a refused index or count
// must be found before anything is written. A count of 0 makes the index irrelevant: delete(r,
// nan, 0) is accepted, while delete(r, nan) is an error. Reading past the end with getValue gives
// an empty value silently, unlike setValue, which reports. Sort places a nan key first: keys (nan,
// 1, 0) turn (1, 2, 3) into (1, 3, 2).
TEST_F(EdgeValuesTest, VectorsAndBinaries) {
    // Making a binary from a vector clamps each component to a byte and cuts fractions: nan, inf,
    // ninf, -1, 255.9, 256 become 00 FF 00 00 FF FF. A single number must fit 64 bits, so 2^63 is
    // refused and -2^63 accepted. Sums wrap: -2^63 plus -1 is 2^63 - 1, which num shows as
    // 9223372036854775808, the nearest float. The point halfway along (nan, 0, 1, huge) keeps nan
    // in x and has half of huge in y.
    CheckEdges({
        {"var r = Vector(nan)\n", "<0>", "parameter out of range: nan"},
        {"var r = Vector(huge)\n", "<0>", "parameter out of range: " + kHuge},
        {"var r = Vector(ninf)\n", "<0>", "parameter out of range: -inf"},
        {"var r = Vector(-1)\n", "<0>", "parameter out of range: -1"},
        {"var r = Vector(-0.5)\n", "()", ""},
        {"var r = Vector(nz)\n", "()", ""},
        {"var r = Vector(2.9)\n", "(0, 0)", ""},
        {"var r = Vector(1000000000)\n", "<0>", ""},
        {"var r = (1, 2)\nsetValue(r, nan, 5)\n", "(1, 2)", "invalid vector index: nan"},
        {"var r = (1, 2)\nsetValue(r, huge, 5)\n", "(1, 2)", "invalid vector index: " + kHuge},
        {"var r = (1, 2)\nsetValue(r, -0.5, nan)\n", "(nan, 2)", ""},
        {"var r = getValue((1, 2), nan)\n", "<0>", ""},
        {"var r = getValue((1, 2), ninf)\n", "<0>", ""},
        {"var r = getValue(Vector(0), 0)\n", "<0>", ""},
        {"var r = Vector(0)\nclear(r, nan)\n", "()", ""},
        {"var r = (1, 2)\nclear(r, ninf)\n", "(-inf, -inf)", ""},
        {"var r = Vector(0)\nappend(r, nan)\n", "(nan)", ""},
        {"var r = (1, 2)\nappend(r, Vector(0))\n", "(1, 2)", ""},
        {"var r = (1, 2)\ndelete(r, nan)\n", "(1, 2)", "parameter out of range: nan"},
        {"var r = (1, 2)\ndelete(r, huge, 1)\n", "(1, 2)", "parameter out of range: " + kHuge},
        {"var r = (1, 2)\ndelete(r, 0, nan)\n", "(1, 2)", "parameter out of range: nan"},
        {"var r = (1, 2)\ndelete(r, 0, huge)\n", "(1, 2)", "parameter out of range: " + kHuge},
        {"var r = (1, 2)\ndelete(r, 1, inf)\n", "(1, 2)", "parameter out of range: inf"},
        {"var r = (1, 2)\ndelete(r, nan, 0)\n", "(1, 2)", ""},
        {"var r = (1, 2)\ndelete(r, -0.5, 1.5)\n", "(2)", ""},
        {"var r = Vector(0)\ndelete(r, 0)\n", "()", "parameter out of range: 0"},
        {"var r = length((huge, huge))\n", "inf", ""},
        {"var r = length((nan, 1, 1))\n", "nan", ""},
        {"var r = length((tiny, tiny))\n", "0", ""},
        {"var r = sort((1, 2, 3), (nan, 1, 0))\n", "(1, 3, 2)", ""},
        {"var r = sort(Vector(0), Vector(0))\n", "()", ""},
        {"var r = sort((1, 2), (inf, ninf))\n", "(2, 1)", ""},
        {"var r = indexOf((1, nan), nan)\n", "1", ""},
        {"var r = indexOf(Vector(0), 0)\n", "-1", ""},
        {"var r = spline2d_smooth((0, 0, 1, 1), nan)\n", "(0, 0)", ""},
        {"var r = spline2d_smooth((0, 0, 1, 1), huge)\n", "(1, 1)", ""},
        {"var r = spline2d_strict((0, 0, 1, 1), ninf)\n", "(0, 0)", ""},
        {"var r = spline2d_smooth((0, 0), 0)\n", "<0>", ""},
        {"var r = spline2d_smooth((nan, 0, 1, huge), 0.5)\n",
         "(nan, 169999997607218212453866206899682148352)", ""},
        {"var r = advance_spline2d_smooth((0, 0, 1, 0), 0, nan)\n", "1", ""},
        {"var r = advance_spline2d_smooth((0, 0, 1, 0), 0, inf)\n", "1", ""},
        {"var r = advance_spline2d_strict((0, 0, 1, 0), nan, 0.5)\n", "0.5", ""},
        {"var r = advance_spline2d_smooth((0, 0, 1, 0), huge, 0.5)\n", "1", ""},
        {"var r = advance_spline2d_smooth((0, 0, 1, 0), ninf, ninf)\n", "nan", ""},
        {"var r = advance_spline2d_smooth((nan, 0, 1, 0), 0, 1)\n", "1", ""},
        {"var r = advance_spline2d_smooth((0, 0, huge, huge, ninf, 0), 0, 1)\n", "2", ""},
        {"var r = binary(nan)\n", "<0>", "parameter out of range: nan"},
        {"var r = binary(huge)\n", "<0>", "parameter out of range: " + kHuge},
        {"var r = binary(9223372036854775808)\n", "<0>",
         "parameter out of range: 9223372036854775808"},
        {"var r = num(binary(-9223372036854775808))\n", "-9223372036854775808", ""},
        {"var r = num(binary(nz))\n", "0", ""},
        {"var r = binary((nan, inf, ninf, -1, 255.9, 256))\n", "0x00FF0000FFFF", ""},
        {"var r = num(binary(Vector(0)))\n", "0", ""},
        {"var r = num(add(binary(-9223372036854775808), binary(-1)))\n", "9223372036854775808", ""},
        {"var r = num(mul(binary(-9223372036854775808), -1))\n", "-9223372036854775808", ""},
        {"var r = num(sub(nan, 0))\n", "-2147483648", ""},
        {"var r = num(add(huge, 0))\n", "-2147483648", ""},
    });
}

// insertValue and insert treat a position past the end, even inf, as the end, so {1, 2} becomes
// {1, 2, 9}; only nan and positions of -1 or lower in these rows are refused. -0.5 is cut to 0 and
// inserts at the front. deleteValue and the name functions have no such leniency and need an
// element that exists.
TEST_F(EdgeValuesTest, Arrays) {
    // findValue does not find nan in an array, since nan equals nothing, although indexOf on a
    // vector does find it; keep the two apart when changing either. The sort keys (ninf, inf, nz)
    // order as -inf, -0, inf, which moves the third element before the second. An empty text and
    // an empty wide text compare equal.
    CheckEdges({
        {"var r = {1, 2}\ndeleteValue(r, nan)\n", "{1, 2}", "invalid array index: nan"},
        {"var r = {1, 2}\ndeleteValue(r, huge)\n", "{1, 2}", "invalid array index: " + kHuge},
        {"var r = {1, 2}\ndeleteValue(r, -0.5)\n", "{2}", ""},
        {"var r = {}\ndeleteValue(r, 0)\n", "{}", "invalid array index: 0"},
        {"var a = {1}\nvar r = valueName(a, ninf)\n", "<0>", "invalid array index: -inf"},
        {"var r = {1}\nsetValueName(r, inf, \"x\")\n", "{1}", "invalid array index: inf"},
        {"var r = {1}\nsetValueName(r, nz, \"\")\n", "{1}", ""},
        {"var r = {1, 2}\ninsertValue(r, nz, 9)\n", "{9, 1, 2}", ""},
        {"var r = {1, 2}\ninsertValue(r, -0.5, 9)\n", "{9, 1, 2}", ""},
        {"var r = {1, 2}\ninsertValue(r, inf, 9)\n", "{1, 2, 9}", ""},
        {"var r = {1, 2}\ninsertValue(r, -1, 9)\n", "{1, 2}", "invalid array index: -1"},
        {"var r = {1, 2}\ninsert(r, huge, {})\n", "{1, 2}", ""},
        {"var r = {}\ninsert(r, nan, {1})\n", "{}", "invalid array index: nan"},
        {"var r = {}\nappend(r, {})\n", "{}", ""},
        {"var r = {}\nsetValue(r, \"\", nan)\n", "{nan}", ""},
        {"var a = {}\nvar r = getValue(a, \"\")\n", "0", ""},
        {"var r = {.n = huge}\nincValue(r, \"n\")\n", "{n: " + kHuge + "}", ""},
        {"var r = {.n = nan}\ndecValue(r, \"n\")\n", "{n: nan}", ""},
        {"var a = {1, nan, \"\"}\nvar r = findValue(a, nan)\n", "-1", ""},
        {"var a = {1, nan, \"\"}\nvar r = findValue(a, \"\")\n", "2", ""},
        {"var a = {}\nvar r = findValue(a, 0)\n", "-1", ""},
        {"var a = {1, 2, 3}\nvar r = sort(a, (nan, 1, 0))\n", "{1, 3, 2}", ""},
        {"var a = {1, \"s\", (1, 2)}\nvar r = sort(a, (ninf, inf, nz))\n", "{1, (1, 2), \"s\"}",
         ""},
        {"var a = {}\nvar r = sort(a, Vector(0))\n", "{}", ""},
        {"var r = compareEqual(\"\", W(\"\"))\n", "1", ""},
        {"var r = copy({})\n", "{}", ""},
        {"var a = {nan, {}, \"\", Vector(0)}\nvar r = copy(a)\n", "{nan, {}, \"\", ()}", ""},
    });
}

// Covers the language's own indexing and operators, which do not pass through the library
// functions above but follow the same cutting of fractions: r[2.5] writes element 2. Array reads
// outside the range report an error, while reads of vector and binary components give an empty
// value without one; writes report in both cases. An index given as a vector walks nested arrays,
// and its error shows the whole vector, not just the bad component.
TEST_F(EdgeValuesTest, InterpreterIndexesCountsAndOperators) {
    // Floats near 100,000,000 are 8 apart, so 100000008 is the next number a script can hold.
    // binary(258) dumps as 0x0201, low byte first. Assigning to one byte is strict: 255.9 is
    // refused there, though making a binary from a vector clamps it. 2147483520 is the largest
    // float below 2^31 and the last that joins to a text here. nan counts as true, and a loop
    // bound of nan ends the loop before its first pass. Adding 1 to huge leaves it as it is, so
    // the last loop needs its break, reached when r is 4.
    CheckEdges({
        // Array counts.
        {"var r = {1, 2}\nr.count = nan\n", "{1, 2}", "invalid array size: nan"},
        {"var r = {1, 2}\nr.count = huge\n", "{1, 2}", "invalid array size: " + kHuge},
        {"var r = {1, 2}\nr.count = ninf\n", "{1, 2}", "invalid array size: -inf"},
        {"var r = {1, 2}\nr.count = -1\n", "{1, 2}", "invalid array size: -1"},
        {"var r = {1, 2}\nr.count = nz\n", "{}", ""},
        {"var r = {1, 2}\nr.count = 1.9\n", "{1}", ""},
        {"var r = {1, 2}\nr.count = 100000008\n", "{1, 2}", "invalid array size: 100000008"},
        {"var a = {}\nvar r = a.count\n", "0", ""},
        // Array indexes.
        {"var a = {1}\nvar r = a[nan]\n", "<0>", "invalid array index: nan"},
        {"var a = {1}\nvar r = a[huge]\n", "<0>", "invalid array index: " + kHuge},
        {"var a = {1}\nvar r = a[ninf]\n", "<0>", "invalid array index: -inf"},
        {"var a = {1}\nvar r = a[-0.5]\n", "1", ""},
        {"var a = {1}\nvar r = a[nz]\n", "1", ""},
        {"var a = {}\nvar r = a[0]\n", "<0>", "invalid array index: 0"},
        {"var r = {1}\nr[nan] = 2\n", "{1}", "invalid array index: nan"},
        {"var r = {1}\nr[huge] = 2\n", "{1}", "invalid array index: " + kHuge},
        {"var r = {1}\nr[-1] = 2\n", "{1}", "invalid array index: -1"},
        {"var r = {1}\nr[100000000] = 2\n", "{1}", "invalid array index: 100000000"},
        {"var r = {1}\nr[2.5] = 2\n", "{1, <0>, 2}", ""},
        {"var r = {1}\nr[tiny] = 2\n", "{2}", ""},
        {"var a = {1}\nvar i = nan\nvar r = a[i]\n", "<0>", "invalid array index: nan"},
        {"var a = {{1, 2}}\nvar r = a[(0, nan)]\n", "<0>", "invalid index: (0, nan)"},
        {"var a = {{1, 2}}\nvar r = a[(0, huge)]\n", "<0>", "invalid index: (0, " + kHuge + ")"},
        // Vector and binary components.
        {"var v = (1, 2)\nvar r = v[nan]\n", "<0>", ""},
        {"var v = (1, 2)\nvar r = v[huge]\n", "<0>", ""},
        {"var v = (1, 2)\nvar r = v[-0.5]\n", "1", ""},
        {"var r = (1, 2)\nr[nan] = 5\n", "(1, 2)", "invalid vector index: nan"},
        {"var r = (1, 2)\nr[huge] = 5\n", "(1, 2)", "invalid vector index: " + kHuge},
        {"var r = (1, 2)\nr[0] = nan\n", "(nan, 2)", ""},
        {"var r = (1, 2)\nr[1] = \"s\"\n", "(1, 2)", "value not a number: \"s\""},
        {"var b = binary(258)\nvar r = b[nan]\n", "<0>", ""},
        {"var b = binary(258)\nvar r = b[ninf]\n", "<0>", ""},
        {"var r = binary(258)\nr[0] = nan\n", "0x0201", "value out of range: nan"},
        {"var r = binary(258)\nr[0] = huge\n", "0x0201", "value out of range: " + kHuge},
        {"var r = binary(258)\nr[0] = -1\n", "0x0201", "value out of range: -1"},
        {"var r = binary(258)\nr[0] = 255.9\n", "0x0201", "value out of range: 255.9"},
        {"var r = binary(258)\nr[0] = nz\n", "0x0001", ""},
        {"var r = binary(258)\nr[huge] = 1\n", "0x0201", "invalid vector index: " + kHuge},
        {"var r = binary(258)\nr[nan] = 1\n", "0x0201", "invalid vector index: nan"},
        // Numbered names.
        {"var r = \"x#\" + nan\n", "<0>", ""},
        {"var r = \"x#\" + huge\n", "<0>", ""},
        {"var r = \"x#\" + inf\n", "<0>", ""},
        {"var r = \"x#\" + -1\n", "<0>", ""},
        {"var r = \"x##\" + nz\n", "\"x00\"", ""},
        {"var r = \"x\" + 2147483520\n", "\"x2147483520\"", ""},
        {"var r = \"x\" + 2147483648\n", "<0>", ""},
        {"var r = \"#\" + 0.9\n", "\"0\"", ""},
        // Operators.
        {"var r = nan = nan\n", "0", ""},
        {"var r = nan <> nan\n", "1", ""},
        {"var r = nz = 0\n", "1", ""},
        {"var r = inf - inf\n", "nan", ""},
        {"var r = huge * 10\n", "inf", ""},
        {"var r = -nan\n", "nan", ""},
        {"var r = not nan\n", "0", ""},
        {"var r = nan and 1\n", "1", ""},
        {"var r = (nan, 1) = (nan, 1)\n", "0", ""},
        {"var r = (1, 2) + (huge, nan, 3)\n", "(" + kHuge + ", nan)", ""},
        {"var r = (1, 2) + Vector(1)\n", "(1, 2)", ""},
        {"var r = ninf * (huge, nz)\n", "(-inf, nan)", ""},
        {"var r = Vector(0) + (1, 2)\n", "()", ""},
        {"var r = (1, 2) / z\n", "(inf, inf)", ""},
        {"var r = nan - (1, ninf)\n", "(nan, nan)", ""},
        {"var r = -Vector(0)\n", "()", ""},
        {"var r = \"\" + \"\"\n", "\"\"", ""},
        {"var r = \"\" = \"\"\n", "1", ""},
        {"var e\nvar r = e + nan\n", "<0>", ""},
        {"var e\nvar r = e or nan\n", "1", ""},
        {"var r = 1\nif nan\n  r = 2\nend\n", "2", ""},
        {"var r = 0\nwhile r < nan\n  r = r + 1\nend\n", "0", ""},
        {"var r = 0\nfor i = 1 to nan\n  r = r + 1\nend\n", "0", ""},
        {"var r = 0\nfor i = huge to inf\n  r = r + 1\n  if r > 3\n    break\n  end\nend\n", "4",
         ""},
    });
}

// Table elements are reached by number or by name. element and the [] operator report an index
// that does not fit, whereas elementId and valueName answer with an empty text. JSON has no
// notation for nan or the infinities, so formatJson writes null for them but keeps -0.
TEST_F(EdgeValuesTest, TablesDebugAndPrograms) {
    // Element 0 of this table is a with the value 1, which element(t, -0.5) reads after cutting;
    // element 1 is the list b, which the index (1, huge) enters before it fails.
    const std::string json = "var t = translateJson(\"{a: 1, b: [2, 3]}\")\n";
    // The counter row checks only that the result is a number, because its size depends on the
    // counter frequency of the machine. Its r is declared first and assigned twice, the last time
    // with the answer of is_num.
    CheckEdges({
        {json + "var r = element(t, nan)\n", "<0>", "invalid table index: nan"},
        {json + "var r = element(t, huge)\n", "<0>", "invalid table index: " + kHuge},
        {json + "var r = element(t, -0.5)\n", "1", ""},
        {json + "var r = element(t, ninf)\n", "<0>", "invalid table index: -inf"},
        {json + "var r = elementId(t, nan)\n", "\"\"", ""},
        {json + "var r = valueName(t, inf)\n", "\"\"", ""},
        {json + "var r = t[nan]\n", "<0>", "invalid table index: nan"},
        {json + "var r = t[(1, huge)]\n", "<0>", "invalid index: (1, " + kHuge + ")"},
        {json + "var r = indexOf(t, \"\")\n", "-1", ""},
        {json + "var r = element(t, \"\")\n", "<0>", "invalid table index: \"\""},
        {"var r = elementCount(translateJson(\"\"))\n", "0", ""},
        {"var r = formatJson({.a = nan, .b = inf, .c = ninf})\n",
         "\"{\"a\":null,\"b\":null,\"c\":null}\"", ""},
        {"var r = formatJson({.a = huge, .b = nz, .c = tiny})\n",
         "\"{\"a\":" + kHuge + ",\"b\":-0,\"c\":0}\"", ""},
        {"var r = formatJson({.a = {}, .b = \"\"})\n", "\"{\"a\":[],\"b\":\"\"}\"", ""},
        {"var r = nan.Dump\n", "\"nan\"", ""},
        {"var r = huge.Dump\n", "\"" + kHuge + "\"", ""},
        {"var r = num(binary(0))\nr = PerfcounterDeltaMS(binary(-9223372036854775808), "
         "binary(9223371487098961920))\nr = is_num(r)\n",
         "1", ""},
        {"var r = findProgram(\"\")\n", "<0>", ""},
    });
}

// A sleep or a wait with a timeout of each edge duration, started at time
// 100: whether it has ended after the clock moved to each of the times.
TEST_F(EdgeValuesTest, SleepAndTimeoutDurations) {
    // One statement with the clock readings to try in turn. The times of a row rise, since a
    // statement that has ended cannot be seen waiting again.
    struct Sleep {
        const char* statement;
        std::vector<double> times;
        std::string ended;  // per time, '1' once the statement has ended
        // The one error the statement must report, or an empty text where none may appear.
        const char* error;
    };
    // Larger than any finite float, so a sleep that is still waiting here has no finite end; huge
    // would have ended long before.
    const double kFar = 1e300;
    // sleep 0.5 ends at 100.5, so it waits at 100 and 100.25 and the row reads "001". Durations of
    // nan, zero or below end by the first update, and tiny vanishes when added to 100. huge is
    // slightly below 3.4e38 as a float, so the double 3.4e38 lies past its end and 3e38 before it.
    // flag stays 0, so the wait rows can end only through their timeout. The text "1" is not taken
    // as a duration: it is reported, and the program goes on.
    const std::vector<Sleep> sleeps = {
        {"sleep nan", {100}, "1", ""},
        {"sleep ninf", {100}, "1", ""},
        {"sleep nz", {100}, "1", ""},
        {"sleep -huge", {100}, "1", ""},
        {"sleep tiny", {100}, "1", ""},
        {"sleep 0.5", {100, 100.25, 100.5}, "001", ""},
        {"sleep inf", {100, kFar}, "00", ""},
        {"sleep huge", {100, 3e38, 3.4e38}, "001", ""},
        {"sleep \"1\"", {100}, "1", "invalid operation: sleep str"},
        {"wait flag or sleep nan", {100}, "1", ""},
        {"wait flag or sleep ninf", {100}, "1", ""},
        {"wait flag or sleep inf", {100, kFar}, "00", ""},
        {"wait flag or sleep huge", {100, 3e38, 3.4e38}, "001", ""},
        {"wait flag or sleep 0.5", {100, 100.25, 100.5}, "001", ""},
    };
    for (const Sleep& s : sleeps) {
        SCOPED_TRACE(s.statement);
        // The rows share one fixture, so errors of the previous row must not be left to count
        // against this one.
        hooks_.errors.clear();
        // The clock goes back to 100 before the program starts, because the previous row may have
        // left it at 1e300 and durations count from the start.
        now_ = 100.0;
        // The statement stands between the label p and r = 1, so r tells whether the program got
        // past it. Running the module's top level first sets flag and r to 0.
        ScriptModule* module =
            Run(kEdges + "var flag = 0\nvar r = 0\np:\n  " + s.statement + "\n  r = 1\n  return\n");
        ASSERT_NE(module, nullptr);
        module->AddRef();  // an update frees the modules nobody holds
        // True here means that p was started, not that it finished: for sleep inf the program is
        // still waiting afterwards.
        ASSERT_TRUE(module->RunProgram(TextRef("p")));
        std::string ended;
        for (double t : s.times) {
            now_ = t;
            // The update lets waiting programs see the new time; setting now_ alone would not move
            // them on before r is read.
            context_->Update();
            ended += module->GetGlobalNumber(TextRef("r")) == 1.0f ? '1' : '0';
        }
        EXPECT_EQ(ended, s.ended);
        if (s.error[0] == 0) {
            // The message is only evaluated when the expectation fails, so errors[0] is not read
            // from an empty list.
            EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
        } else {
            // Compares the whole list, so a second error fails the row just as a missing one does.
            EXPECT_EQ(hooks_.errors, std::vector<std::string>{s.error});
        }
        // Gives back the reference taken above, after the last read of r.
        module->Release();
    }
}

}  // namespace
}  // namespace builtin_test
