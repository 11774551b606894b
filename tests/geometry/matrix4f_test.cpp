/*
 * Checks the 4x4 float matrix against results reached another way: a plain double product,
 * hand-worked points, a transpose and numpy's inverse. The product, layout and rotation tests
 * start from the same fixed matrix or scaled transform, so a failure repeats exactly. Points are
 * row vectors here, with translation in row 3, except in the shader layout, which is the transpose
 * and holds it in column 3. The numpy comparison runs one Python process for its whole batch and
 * pairs output lines with matrices by order.
 */
#include "geometry/matrix4f.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/transform3d.h"
#include "support/python_reference.h"

using namespace geometry;

namespace {

// Every entry differs from its mirror across the diagonal, for example m[0][1] = 1 and m[1][0] =
// 2.5, so swapped indices show up. The doubled diagonal gives 2, 12, 22, 32, and all values are
// exact in float.
Matrix4f Sample() {
    Matrix4f m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m.m[r][c] = float(r * 4 + c + 1) * (c == r ? 2.0f : 0.5f);
    }
    return m;
}

// The axis (0, 0.6, 0.8) has unit length. Scaling one axis by 2 makes the 3x3 part more than a
// rotation, so code that assumes unit axes would give different numbers.
Transform3d SampleTransform() {
    Transform3d t;
    t.axes.SetAxisAngle(0.4, 0.0, 0.6, 0.8);
    t.axes.axisX.Scale(2.0);
    t.translation = {1.5, -2.0, 3.25};
    return t;
}

// Plain 4x4 product a * b in doubles.
void Product(const Matrix4f& a, const Matrix4f& b, double out[4][4]) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            out[r][c] = 0.0;
            for (int k = 0; k < 4; ++k) out[r][c] += double(a.m[r][k]) * b.m[k][c];
        }
    }
}

TEST(Matrix4fProducts, TransformTimesMatrix) {
    const Matrix4f m = Sample();
    const Transform3d t = SampleTransform();
    Matrix4f t4;
    t.StoreMatrix4f(t4);
    double expected[4][4];
    // The transform is the left factor, although the methods under test are called on the right
    // one.
    Product(t4, m, expected);
    Matrix4f out;
    m.MulTransform3d(t, out);
    Transform34f tf;
    tf.FromDouble(t);
    Matrix4f outFloat;
    m.MulTransform34f(tf, outFloat);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_FLOAT_EQ(out.m[r][c], float(expected[r][c])) << r << c;
            // The transform is rounded to float before this product, so the bound is looser than
            // above; the 1 + keeps it usable for entries near zero.
            EXPECT_NEAR(outFloat.m[r][c], expected[r][c], 1e-5 * (1 + std::fabs(expected[r][c])));
        }
    }
}

TEST(Matrix4fProducts, ProjectPointDividesByW) {
    Matrix4f m;
    m.SetIdentity();
    m.m[2][3] = -1.0f;  // w = -z
    // With this zero, w comes from z alone: the point's z of -2 gives w = 2 whether the last
    // argument is 1 or 0.
    m.m[3][3] = 0.0f;
    m.m[3][0] = 4.0f;
    Vector3f out;
    m.ProjectPoint({2.0, 6.0, -2.0}, 1.0, out);
    EXPECT_EQ(out.x, 3.0f);  // (2 + 4) / 2
    EXPECT_EQ(out.y, 3.0f);
    EXPECT_EQ(out.z, -1.0f);
    m.ProjectPoint({2.0, 6.0, -2.0}, 0.0, out);  // a direction: no translation
    EXPECT_EQ(out.x, 1.0f);
}

TEST(Matrix4fProducts, ShaderLayoutIsTheTranspose) {
    const Transform3d t = SampleTransform();
    Matrix4f rows, columns, transposed;
    t.StoreMatrix4f(rows);
    t.ToMatrix4f(columns);
    rows.Transpose(transposed);
    Transform34f tf;
    tf.FromDouble(t);
    Matrix4f fromFloat;
    tf.ToMatrix4f(fromFloat);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(columns.m[r][c], transposed.m[r][c]);
            // Exact equality holds only while both paths round the same doubles to float once,
            // with no arithmetic in between.
            EXPECT_EQ(fromFloat.m[r][c], transposed.m[r][c]);
        }
    }
    EXPECT_EQ(columns.m[3][3], 1.0f);
    EXPECT_EQ(columns.m[3][0], 0.0f);

    Matrix4f m = Sample();
    m.SetColumn(1, Vector3f{7.0f, 8.0f, 9.0f});
    EXPECT_EQ(m.m[0][1], 7.0f);
    EXPECT_EQ(m.m[2][1], 9.0f);
    // The entry was 7 before the call, so this shows that a column set from three values also
    // writes its fourth: 0 for column 1, 1 for column 3.
    EXPECT_EQ(m.m[3][1], 0.0f);
    m.SetColumn(3, Vector3d{1.0, 2.0, 3.0});
    EXPECT_EQ(m.m[3][3], 1.0f);
}

TEST(Matrix4fProducts, RotateRowsTurnsTheFirstTwoRows) {
    const Matrix4f m = Sample();
    const float c = 0.6f, s = 0.8f;
    Matrix4f turned = m;
    turned.RotateRows(c, s);
    Matrix4f back = m;
    back.RotateRowsBack(c, s);
    // Both new rows need both old ones, so the expected values come from the untouched m. In
    // column 0, rows 2 and 2.5 turn into 0.6 * 2 + 0.8 * 2.5 = 3.2 and 0.6 * 2.5 - 0.8 * 2 = -0.1;
    // turning back gives 0.6 * 3.2 + 0.8 * 0.1 = 2.
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(turned.m[0][k], c * m.m[0][k] + s * m.m[1][k], 1e-5);
        EXPECT_NEAR(turned.m[1][k], c * m.m[1][k] - s * m.m[0][k], 1e-5);
        EXPECT_NEAR(back.m[0][k], c * m.m[0][k] - s * m.m[1][k], 1e-5);
        EXPECT_NEAR(back.m[1][k], c * m.m[1][k] + s * m.m[0][k], 1e-5);
        EXPECT_EQ(turned.m[2][k], m.m[2][k]);
        EXPECT_EQ(turned.m[3][k], m.m[3][k]);
    }
    turned.RotateRowsBack(c, s);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(turned.m[0][k], m.m[0][k], 1e-5);
}

// The inverse and determinant of each matrix by numpy: 16 values of the
// inverse then the determinant per line ("singular" when numpy refuses).
constexpr const char* kInverseScript = R"(
import sys
import numpy as np
for text in sys.argv[1:]:
    a = np.array([float(x) for x in text.split(',')]).reshape(4, 4)
    d = np.linalg.det(a)
    try:
        inv = np.linalg.inv(a)
        print(' '.join('%.17g' % x for x in inv.flatten()), '%.17g' % d)
    except np.linalg.LinAlgError:
        print('singular')
)";

TEST(Matrix4fInvert, MatchesNumpyForRandomAndNearSingularMatrices) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 random(20261218);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    std::vector<Matrix4f> cases;
    for (int k = 0; k < 12; ++k) {
        Matrix4f m;
        for (auto& row : m.m)
            for (float& x : row) x = value(random);
        cases.push_back(m);
    }
    // Near-singular: the last row is almost the sum of the first two.
    for (float eps : {1e-2f, 1e-3f}) {
        Matrix4f m = cases[0];
        // Without eps the last row would be a sum of two others and the determinant zero up to
        // rounding. With it, the determinant is eps times one cofactor, so it shrinks in step with
        // eps.
        for (int c = 0; c < 4; ++c) m.m[3][c] = m.m[0][c] + m.m[1][c] + (c == 2 ? eps : 0.0f);
        cases.push_back(m);
    }
    // A view-projection of the kind the water inverts.
    Matrix4f projection = {};
    projection.m[0][0] = 1.2f;
    projection.m[1][1] = 1.6f;
    projection.m[2][2] = 1.001f;
    projection.m[2][3] = 1.0f;
    // The zero at m[3][3] puts a zero on the diagonal, yet the matrix is invertible: the
    // determinant is 1.2 * 1.6 * 0.5 = 0.96.
    projection.m[3][2] = -0.5f;
    cases.push_back(projection);

    std::vector<std::string> arguments;
    for (const Matrix4f& m : cases) {
        std::string text;
        char number[40];
        for (int i = 0; i < 16; ++i) {
            // Nine significant digits bring a float back unchanged, so numpy inverts the same
            // matrix. The row-by-row order matches the script's reshape.
            std::snprintf(number, sizeof number, "%s%.9g", i == 0 ? "" : ",", m.m[i / 4][i % 4]);
            text += number;
        }
        arguments.push_back(text);
    }
    bool ok = false;
    const std::string output = RunPython(kInverseScript, arguments, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    for (const Matrix4f& m : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_NE(line, "singular");
        std::istringstream values(line);
        double expected[17];
        for (double& x : expected) values >> x;
        Matrix4f inverse;
        inverse.SetIdentity();
        const float det = inverse.Invert(m);
        EXPECT_NEAR(det, expected[16], 1e-4 * (1.0 + std::fabs(expected[16]))) << line;
        double largest = 0.0;
        // The error bound scales with the largest entry of the inverse, because small entries can
        // be left over from cancelling large terms and cannot meet a bound relative to themselves.
        for (int i = 0; i < 16; ++i) largest = std::max(largest, std::fabs(expected[i]));
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(inverse.m[i / 4][i % 4], expected[i], 1e-5 * largest) << i << " " << line;
    }
}

TEST(Matrix4fInvert, ZeroDeterminantLeavesTheTargetAlone) {
    Matrix4f m = Sample();
    // Doubling is exact in float, so rows 1 and 2 are exactly proportional.
    for (int c = 0; c < 4; ++c) m.m[2][c] = 2.0f * m.m[1][c];
    Matrix4f out;
    out.SetIdentity();
    EXPECT_EQ(out.Invert(m), 0.0f);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(out.m[r][c], r == c ? 1.0f : 0.0f);
    // Inverting in place works.
    Matrix4f a = Sample();
    // The call below overwrites a, so the product check needs this copy.
    const Matrix4f original = a;
    ASSERT_NE(a.Invert(a), 0.0f);
    double product[4][4];
    Product(original, a, product);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(product[r][c], r == c ? 1.0 : 0.0, 1e-5);
}

}  // namespace
