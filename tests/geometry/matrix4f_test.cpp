#include "geometry/matrix4f.h"

#include <cmath>

#include <gtest/gtest.h>

#include "geometry/transform3d.h"

using namespace geometry;

namespace {

Matrix4f Sample() {
    Matrix4f m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m.m[r][c] = float(r * 4 + c + 1) * (c == r ? 2.0f : 0.5f);
    }
    return m;
}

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
            EXPECT_NEAR(outFloat.m[r][c], expected[r][c], 1e-5 * (1 + std::fabs(expected[r][c])));
        }
    }
}

TEST(Matrix4fProducts, ProjectPointDividesByW) {
    Matrix4f m;
    m.SetIdentity();
    m.m[2][3] = -1.0f;  // w = -z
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
            EXPECT_EQ(fromFloat.m[r][c], transposed.m[r][c]);
        }
    }
    EXPECT_EQ(columns.m[3][3], 1.0f);
    EXPECT_EQ(columns.m[3][0], 0.0f);

    Matrix4f m = Sample();
    m.SetColumn(1, Vector3f{7.0f, 8.0f, 9.0f});
    EXPECT_EQ(m.m[0][1], 7.0f);
    EXPECT_EQ(m.m[2][1], 9.0f);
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

}  // namespace
