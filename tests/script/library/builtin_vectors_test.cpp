// The core library's vector functions, splines and 64-bit integers held as
// binary values, called from compiled scripts; the integers against Python's
// int masked to 64 bits, the splines against the same curves in Python.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>

#include "builtin_script_fixture.h"
#include "support/python_reference.h"

namespace builtin_test {
namespace {

using VectorFunctionsTest = BuiltinScriptTest;

// Checks vector, integer and spline functions by running script text and comparing what it leaves
// in its variables. The cases with fixed answers go through the fixture's Check, which runs each
// source as a module of its own and compares the dump of r and the reported error. The comparisons
// with Python instead load one script, change its input globals before each run of its go program,
// and collect the results in C++. Python then gets the same inputs as arguments and prints one
// line per case, so both sides must keep the same order of cases and values.
TEST_F(VectorFunctionsTest, VectorsInPlaceAndThroughTheirVariables) {
    // The three deletes turn (0, 1, 2, 3, 4) into (0, 2, 3, 4), then remove two components from
    // index 1 to leave (0, 4), then remove none. Sorting orders the first vector by the keys in
    // the second: keys 2, 1, 2, 0 bring 40 first, then 20, and the equal keys keep 10 before 30.
    // With s = 2^80, squaring 3 * s would need 2^160, beyond a float's range, so length cannot
    // simply sum squares in single precision.
    Check({
        {"var r = Vector(3)\n", "(0, 0, 0)", ""},
        {"var r = Vector(0)\n", "()", ""},
        {"var r = Vector(-1)\n", "<0>", "parameter out of range: -1"},
        {"var r = (1, 2, 3)\nclear(r)\n", "(0, 0, 0)", ""},
        {"var r = (1, 2)\nclear(r, 7)\n", "(7, 7)", ""},
        // In place: every name of the variable sees the change, a copy not.
        {"var r = (1, 2)\nvar c = r\nvar s = &r\nclear(s, 5)\n", "(5, 5)", ""},
        {"var a = (1, 2)\nvar r = a\nclear(a, 5)\n", "(1, 2)", ""},
        {"var r = (1, 2)\nsetValue(r, 1, 9)\n", "(1, 9)", ""},
        {"var r = (1, 2)\nsetValue(r, 2, 9)\n", "(1, 2)", "invalid vector index: 2"},
        {"var v = (1, 2)\nvar r = getValue(v, 1)\n", "2", ""},
        {"var v = (1, 2)\nvar r = getValue(v, 2)\n", "<0>", ""},
        {"var r = Vector(1)\nappend(r, 4)\n", "(0, 4)", ""},
        {"var r = (1, 2)\nappend(r, (3, 4))\nappend(r, r)\n", "(1, 2, 3, 4, 1, 2, 3, 4)", ""},
        {"var r = 1\nappend((1, 2), 3)\n", "1", "vector variable required"},
        {"var r = (0, 1, 2, 3, 4)\ndelete(r, 1)\ndelete(r, 1, 2)\ndelete(r, 0, 0)\n", "(0, 4)", ""},
        {"var r = (0, 1)\ndelete(r, 2)\n", "(0, 1)", "parameter out of range: 2"},
        {"var r = (0, 1)\ndelete(r, 1, 2)\n", "(0, 1)", "parameter out of range: 2"},
        {"var r = (0, 1)\ndelete(r, 0, -1)\n", "(0, 1)", "parameter out of range: -1"},
        {"var r = length((3, 4))\n", "5", ""},
        {"var r = length((2, 3, 6))\n", "7", ""},
        // Components whose squares leave the float range (s = 2^80).
        {"var s = 1099511627776 * 1099511627776\n"
         "var r = {length((3, 4) * s) / s, length((3, 4) / s) * s, length((2, 3, 6) * s) / s,\n"
         "  length((2, 3, 6) / s) * s}\n",
         "{5, 5, 7, 7}", ""},
        {"var r = length((2, 3, 6, 1))\n", "<0>", "Function not found: length(vector)"},
        {"var r = sort((10, 20, 30, 40), (2, 1, 2, 0))\n", "(40, 20, 10, 30)", ""},
        {"var r = sort((10, 20), Vector(1))\n", "<0>", "argument size mismatch"},
        {"var r = indexOf((1, 2, 2), 2)\n", "1", ""},
        {"var r = indexOf((1, 2), 3)\n", "-1", ""},
        // The bit pattern decides: -0 is not 0.
        {"var z = 0\nvar m = -z\nvar v = Vector(2)\nsetValue(v, 0, m)\nvar r = indexOf(v, z)\n",
         "1", ""},
    });
}

TEST_F(VectorFunctionsTest, IntegersAsBinaries) {
    // The bytes are two's complement, lowest first, in the fewest that keep the sign: 128 needs 80
    // 00 because 80 alone means -128. The largest float below 2^63 is 2^63 - 2^39, which is the
    // upper end tested. A vector instead gives one byte per component, cut to a whole number and
    // limited to 0 through 255, so 300 becomes FF and -5 becomes 00. That is why a vector holding
    // 255 reads back as -1, while binary(255) has a second byte and reads back as 255.
    Check({
        {"var r = binary(-129)\n", "0x7FFF", ""},
        {"var r = binary(128)\n", "0x8000", ""},
        {"var r = binary(127)\n", "0x7F", ""},
        {"var r = binary(-1)\n", "0xFF", ""},
        {"var r = binary(0)\n", "0x00", ""},
        // The ends of the 64-bit range; what lies past them has no integer.
        {"var r = binary(-9223372036854775808)\n", "0x0000000000000080", ""},
        {"var r = binary(9223371487098961920)\n", "0x0000000080FFFF7F", ""},
        {"var r = binary(9223372036854775808)\n", "<0>",
         "parameter out of range: 9223372036854775808"},
        {"var z = 0\nvar r = binary(1 / z)\n", "<0>", "parameter out of range: inf"},
        {"var z = 0\nvar r = binary(z / z)\n", "<0>", "parameter out of range: nan"},
        {"var r = num(binary(-129))\n", "-129", ""},
        {"var r = binary((1, 255, 300, -5, 2.9))\n", "0x01FFFF0002", ""},
        {"var v = Vector(1)\nsetValue(v, 0, 255)\nvar r = num(binary(v))\n", "-1", ""},
        {"var r = num(binary(255))\n", "255", ""},
        {"var r = add(binary(-1), 1)\n", "0x00", ""},
        {"var r = mul(65536, 65536)\n", "0x0000000001", ""},
    });
}

// Sums, differences and products of integers of every size, the binary
// forms of their results and those results back as numbers, against
// Python's int masked to 64 bits.
TEST_F(VectorFunctionsTest, IntegerArithmeticMatchesPythonMaskedTo64Bits) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // The operands are mixed on purpose of coverage: add takes two plain numbers, sub a binary and
    // a number, mul two binaries. rmm squares the product, which pushes large cases past 64 bits.
    ScriptModule* module =
        Run("var a = 0\nvar b = 0\nvar ra\nvar rs\nvar rm\nvar rmm\nvar rn\nvar rb\n"
            "go:\n  ra = add(a, b)\n  rs = sub(binary(a), b)\n  rm = mul(binary(a), binary(b))\n"
            "  rmm = mul(rm, rm)\n  rn = num(rmm)\n  rb = binary(a)\n  return\n");
    ASSERT_NE(module, nullptr);
    // The fixed pairs sit at the edges of byte sizes and of the 32-bit and 64-bit ranges. For
    // example 127 + 1 needs a second byte, 2147483520 is the largest float below 2^31, and 1e12 *
    // 3 squared is about 9e24, far above 2^63, so it wraps.
    std::vector<std::pair<float, float>> cases = {
        {0, 0},
        {1, -1},
        {127, 1},
        {128, -129},
        {-32768, 1},
        {32767, 1},
        {-2147483648.0f, -1},
        {2147483520.0f, 2147483520.0f},
        {1e12f, 3},
        {-1e15f, 7},
        {3e18f, 3},
        {-9.2e18f, -1},
    };
    // A fixed seed repeats the same cases on every run.
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> pick(INT32_MIN, INT32_MAX);
    // The shift keeps b within 24 bits, where a float holds each integer exactly; a may be rounded
    // when it becomes a float, and the rounded value is what both sides use.
    for (int i = 0; i < 30; ++i) cases.push_back({float(pick(random)), float(pick(random) >> 8)});
    std::vector<std::string> arguments;
    std::string got;
    for (const auto& [a, b] : cases) {
        char text[80];
        // Every input is a whole number, so one decimal prints it in full and Python's
        // int(float(x)) recovers the same integer.
        snprintf(text, sizeof(text), "%.1f,%.1f", double(a), double(b));
        arguments.push_back(text);
        module->SetGlobalNumber(TextRef("a"), a);
        module->SetGlobalNumber(TextRef("b"), b);
        ASSERT_TRUE(module->RunProgram(TextRef("go")));
        // One space between values and a newline per case match the output of Python's print, so
        // whole lines can be compared.
        for (const char* name : {"ra", "rs", "rm", "rmm"}) got += Dump(module, name) + " ";
        char bits[16];
        // The number is compared by its float bits, so the conversion back from 64 bits must round
        // exactly as numpy does.
        snprintf(bits, sizeof(bits), "%08x ",
                 std::bit_cast<uint32_t>(module->GetGlobalNumber(TextRef("rn"))));
        got += bits + Dump(module, "rb") + "\n";
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    // wrap masks to 64 bits and reads bit 63 as the sign. i32 models a plain number used as an
    // operand: outside the 32-bit range it counts as -2^31, whereas binary(a) keeps all 64 bits,
    // so a = 1e12 enters add and sub differently. binary tries one to eight bytes until to_bytes
    // stops overflowing.
    const std::string script = R"(
import sys
import numpy as np
M = (1 << 64) - 1
def wrap(x):
    x &= M
    return x - (1 << 64) if x >> 63 else x
def i32(x): return wrap(x) if -2**31 <= x < 2**31 else -2**31
def binary(x):
    for n in range(1, 9):
        try:
            data = x.to_bytes(n, 'little', signed=True)
            return '0x' + data.hex().upper()
        except OverflowError:
            pass
def num(x):
    return '%08x' % np.array([x], dtype=np.int64).astype(np.float32).view(np.uint32)[0]
for arg in sys.argv[1:]:
    a, b = [int(float(x)) for x in arg.split(',')]
    a64 = wrap(a)
    m = wrap(a64 * b)
    mm = wrap(m * m)
    print(binary(wrap(i32(a) + i32(b))), binary(wrap(a64 - i32(b))), binary(m), binary(mm),
          num(mm), binary(a64))
)";
    bool ok = false;
    const std::string expected = RunPython(script, arguments, &ok);
    ASSERT_TRUE(ok) << expected;
    std::istringstream want(expected);
    std::istringstream have(got);
    // Line i on both sides belongs to arguments[i]. A line that Python did not print reads as
    // empty and fails the comparison.
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string w;
        std::string h;
        std::getline(want, w);
        std::getline(have, h);
        EXPECT_EQ(h, w) << arguments[i];
    }
}

TEST_F(VectorFunctionsTest, SplinePointsAndWalks) {
    // Points are x, y pairs; the whole part of t picks the segment and the fraction the place in
    // it. For (0, 0, 1, 0, 2, 0) at 0.5 the tangents are 0.5 and 1, giving 0.5 * 0.125 + 0.5 - 1 *
    // 0.125 = 0.4375, which the dump shows as 0.44. A single point makes no curve and gives an
    // empty result without an error. The advance functions return a new t, not a point, and stop
    // at the last point's index.
    Check({
        // Between evenly spaced points on a line, the curve is the line; the
        // first segment starts with half a chord's tangent.
        {"var r = spline2d_smooth((0, 0, 1, 0, 2, 0, 3, 0), 1.5)\n", "(1.5, 0)", ""},
        {"var r = spline2d_strict((0, 0, 1, 0, 2, 0, 3, 0), 1.25)\n", "(1.25, 0)", ""},
        {"var r = spline2d_smooth((0, 0, 1, 0, 2, 0), 0.5)\n", "(0.44, 0)", ""},
        // A strict spline has no tangent at a turn.
        {"var r = spline2d_strict((0, 0, 1, 1, 2, 0), 1)\n", "(1, 1)", ""},
        // Past the end: the last point.
        {"var r = spline2d_smooth((0, 0, 1, 1, 2, 0), 7)\n", "(2, 0)", ""},
        {"var r = spline2d_smooth((0, 0, 1, 1), -1)\n", "(0, 0)", ""},
        {"var r = spline2d_smooth((1, 2), 0)\n", "<0>", ""},
        {"var r = advance_spline2d_smooth((0, 0, 1, 0, 2, 0, 3, 0), 1, 0.5)\n", "1.5", ""},
        // The walk goes on across a segment's end.
        {"var r = advance_spline2d_smooth((0, 0, 1, 0, 2, 0, 3, 0, 4, 0), 1, 1.5)\n", "2.5", ""},
        {"var r = advance_spline2d_strict((0, 0, 1, 0, 2, 0), 0.5, 100)\n", "2", ""},
        {"var r = advance_spline2d_smooth((0, 0, 1, 0), 0.25, 0)\n", "0.25", ""},
    });
}

// Points and walks on random curves against the same formulas in Python
// (double precision, so within float rounding).
TEST_F(VectorFunctionsTest, SplinesMatchPython) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // pts has no initial value, so it must be filled before go runs. One run yields a point and a
    // walk for both the smooth and the strict curve.
    ScriptModule* module =
        Run("var pts\nvar t = 0\nvar d = 0\nvar ps\nvar pt\nvar ws\nvar wt\n"
            "go:\n  ps = spline2d_smooth(pts, t)\n  pt = spline2d_strict(pts, t)\n"
            "  ws = advance_spline2d_smooth(pts, t, d)\n  wt = advance_spline2d_strict(pts, t, d)\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
    std::vector<std::string> arguments;
    std::vector<std::vector<float>> got;
    for (int i = 0; i < 40; ++i) {
        // Two to six points, so segments with a missing neighbour on one or both sides occur as
        // well as inner ones.
        const int n = 2 + i % 5;
        std::vector<float> points;
        std::string text;
        for (int k = 0; k < 2 * n; ++k) {
            // Coordinates are cut to quarters, for example 3.3 to 13 / 4 = 3.25. These are exact
            // in a float and in the six decimals of to_string, so Python starts from identical
            // points.
            points.push_back(float(int(coordinate(random) * 4.0f)) / 4.0f);
            text += std::to_string(points.back()) + " ";
        }
        // t runs from 0 to 3 in steps of 0.375, which lies past the end of the shorter curves and
        // so covers the stop at the last point.
        const float t = float(i % 9) * 0.375f;
        const float d = float(i % 4) * 1.5f;
        // t and d go last because the script takes them off the end and treats the rest as points.
        text += std::to_string(t) + " " + std::to_string(d);
        arguments.push_back(text);
        ScriptValue vector;
        vector.SetVector(int32_t(points.size()), points.data());
        // The vector is placed straight into the variable's node. Its components travel in text,
        // so type and text have to be set together.
        ScriptValueNode* node = module->FindVariable(TextRef("pts"))->node;
        node->type = kScriptVector;
        node->text = vector.text;
        module->SetGlobalNumber(TextRef("t"), t);
        module->SetGlobalNumber(TextRef("d"), d);
        ASSERT_TRUE(module->RunProgram(TextRef("go")));
        std::vector<float> row;
        for (const char* name : {"ps", "pt"}) {
            ScriptValue value;
            value.BindVariable(module->FindVariable(TextRef(name)));
            // The components are read next, so a result of another size must end the test here.
            ASSERT_EQ(value.VectorCount(), 2) << text;
            row.push_back(value.VectorData()[0]);
            row.push_back(value.VectorData()[1]);
        }
        // The row is now smooth point, strict point, smooth walk, strict walk, the order in which
        // Python prints them.
        row.push_back(module->GetGlobalNumber(TextRef("ws")));
        row.push_back(module->GetGlobalNumber(TextRef("wt")));
        got.push_back(row);
    }
    // A tangent is half the sum of the chords on either side, with a missing chord counted as 0.
    // The strict form drops it to 0 where the chords change sign or vanish and caps it at three
    // times the segment's chord. The walk adds up straight distances in steps of 1/16 and
    // interpolates within the step that reaches the distance. On leaving a segment it restarts at
    // u = 0 of the next, which is the same point, so that step has length 0 and is skipped.
    const std::string script = R"(
import math, sys
def tangents(P, s, axis, strict):
    n = len(P)
    h = P[s][axis] - P[s-1][axis] if s > 0 else 0.0
    d = P[s+1][axis] - P[s][axis]
    m = P[s+2][axis] - P[s+1][axis] if s + 2 <= n - 1 else 0.0
    t0, t1 = (h + d) / 2, (d + m) / 2
    if strict:
        t0 = t0 if h * d > 0 else 0.0
        t1 = t1 if d * m > 0 else 0.0
        if d != 0 and t0 / d > 3: t0 = 3 * d
        if d != 0 and t1 / d > 3: t1 = 3 * d
    return t0, t1
def point(P, s, u, strict):
    out = []
    for axis in (0, 1):
        t0, t1 = tangents(P, s, axis, strict)
        out.append(t0 * (u**3 - 2*u*u + u) + P[s][axis] * (2*u**3 - 3*u*u + 1)
                   + P[s+1][axis] * (3*u*u - 2*u**3) + t1 * (u**3 - u*u))
    return out
def segment(P, t):
    n = len(P)
    s = math.floor(t)
    return (s, t - s) if s < n - 1 else (n - 2, 1.0)
def walk(P, t, dist, strict):
    n = len(P)
    s, u = segment(P, t)
    p = point(P, s, u, strict)
    prev = s + u
    while True:
        u += 1 / 16
        if u > 1:
            if s == n - 2: u = 1.0
            else: u, s = 0.0, s + 1
        q = point(P, s, u, strict)
        L = math.hypot(q[0] - p[0], q[1] - p[1])
        reached = s + u
        if s == n - 2 and u == 1.0 and reached == prev: return reached
        if L != 0:
            if L >= dist:
                k = dist / L
                return reached * k + prev * (1 - k)
            dist -= L
        p, prev = q, reached
for arg in sys.argv[1:]:
    v = [float(x) for x in arg.split()]
    t, d = v[-2], v[-1]
    P = [(v[i], v[i+1]) for i in range(0, len(v) - 2, 2)]
    s, u = segment(P, t)
    out = point(P, s, u, False) + point(P, s, u, True) + [walk(P, t, d, False), walk(P, t, d, True)]
    print(' '.join(repr(x) for x in out))
)";
    bool ok = false;
    const std::string expected = RunPython(script, arguments, &ok);
    ASSERT_TRUE(ok) << expected;
    std::istringstream lines(expected);
    for (size_t i = 0; i < got.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream words(line);
        for (size_t k = 0; k < got[i].size(); ++k) {
            double want = 0;
            words >> want;
            // The margin is absolute near 0 and grows with the value: for 2.5 it is 0.0035. A walk
            // sums many float steps, so exact equality cannot be expected.
            EXPECT_NEAR(got[i][k], want, 1e-3 * (1.0 + std::abs(want)))
                << "value " << k << " of " << arguments[i];
        }
    }
    // The list is not cleared between curves, so this one check covers all the runs.
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

}  // namespace
}  // namespace builtin_test
