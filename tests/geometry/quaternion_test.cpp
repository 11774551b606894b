/*
 * Checks the conversions between quaternions and axis matrices in float and double, together with
 * the blending and four-component vector arithmetic around them. The matrices hold the transpose
 * of the usual rotation matrix, and both directions of conversion have to agree on that. Fixed
 * angles come first, with results known by hand. Where Eigen is available, random rotations then
 * compare both directions with it and confirm that each branch of the extraction was reached.
 */
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "geometry/eigen_reference.h"
#include "geometry/quaterniond.h"
#include "geometry/transform34f.h"
#include "geometry/vector4f.h"

using namespace geometry;

namespace {

// Rounds the double axes to float for SetFromMatrix, which takes a Transform34f, and clears the
// translation so that no field is left unset.
Transform34f FloatAxes(const Basis3d& b) {
    Transform34f t;
    b.axisX.ToFloat(t.axes.axisX);
    b.axisY.ToFloat(t.axes.axisY);
    b.axisZ.ToFloat(t.axes.axisZ);
    t.translation = {0.0f, 0.0f, 0.0f};
    return t;
}

void ExpectQuaternion(const Quaternion& q, float x, float y, float z, float w) {
    EXPECT_EQ(q.x, x);
    EXPECT_EQ(q.y, y);
    EXPECT_EQ(q.z, z);
    EXPECT_EQ(q.w, w);
}

TEST(QuaternionTest, IdentityAndHalfTurns) {
    Basis3d b;
    b.SetScaledIdentity(1.0);
    Quaternion q;
    q.SetFromMatrix(FloatAxes(b));
    ExpectQuaternion(q, 0, 0, 0, 1);

    // Half turns have trace -1: each takes the case of its own axis.
    const Basis3d aboutX = {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    // Here 1 - m0 + m4 - m8 is 1 + 1 + 1 + 1 = 4, whose root of 2 halves to y = 1, while the other
    // sums are 0.
    const Basis3d aboutY = {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
    const Basis3d aboutZ = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
    q.SetFromMatrix(FloatAxes(aboutX));
    ExpectQuaternion(q, 1, 0, 0, 0);
    q.SetFromMatrix(FloatAxes(aboutY));
    ExpectQuaternion(q, 0, 1, 0, 0);
    q.SetFromMatrix(FloatAxes(aboutZ));
    ExpectQuaternion(q, 0, 0, 1, 0);
}

TEST(QuaternionTest, ToMatrixIsTheTransposedRotation) {
    for (const double a : {0.3, 1.0, 2.5, -1.2}) {
        const Quaternion q = {0.0f, 0.0f, float(std::sin(a / 2)), float(std::cos(a / 2))};
        Basis3d fromQ, reference;
        q.ToMatrix(fromQ);
        // The transpose of a rotation is its inverse, so the reference is built with the angle
        // negated.
        reference.SetAxisAngle(-a, 0.0, 0.0, 1.0);
        EXPECT_NEAR(fromQ.axisX.x, reference.axisX.x, 1e-7);
        EXPECT_NEAR(fromQ.axisX.y, reference.axisX.y, 1e-7);
        EXPECT_NEAR(fromQ.axisY.x, reference.axisY.x, 1e-7);
        EXPECT_EQ(fromQ.axisZ.z, 1.0);
        // Every element passes through a float.
        EXPECT_EQ(fromQ.axisX.y, double(float(fromQ.axisX.y)));
    }
}

TEST(QuaterniondTest, BlendRecipeTurnsTheShortWay) {
    Basis3d a, b;
    a.SetAxisAngle(0.2, 0.0, 1.0, 0.0);
    b.SetAxisAngle(0.6, 0.0, 1.0, 0.0);
    Quaterniond qa, qb;
    qa.SetFromBasis(a);
    qb.SetFromBasis(b);
    qb.x = -qb.x;
    qb.y = -qb.y;
    qb.z = -qb.z;
    qb.w = -qb.w;  // the same rotation with the far sign
    // Flipping all four signs made the dot product -cos(0.2), about -0.98. Without the alignment
    // the halfway blend would end up half a turn away from the expected 0.4.
    qb.AlignTo(qa);
    EXPECT_GT(qb.Dot(qa), 0.0);
    Quaterniond blend;
    blend.Lerp(qa, qb, 0.5).Normalize();
    EXPECT_NEAR(blend.Length(), 1.0, 1e-7);
    Basis3d result, expected;
    blend.ToBasis(result);
    // Transposed convention both ways: halfway is the rotation by 0.4.
    expected.SetAxisAngle(0.4, 0.0, 1.0, 0.0);
    EXPECT_NEAR(result.axisX.x, expected.axisX.x, 1e-6);
    EXPECT_NEAR(result.axisX.z, expected.axisX.z, 1e-6);

    Quaterniond all;
    all.SetAll(0.5);
    EXPECT_EQ(all.Dot(all), 1.0);
}

TEST(Vector4fTest, NormalizeAndLerpRoundAtTheirPoints) {
    Vector4f v = {1.0f, 2.0f, 3.0f, 4.0f};
    v.Normalize();
    // The length is rounded to float before the reciprocal is taken in double, and the reciprocal
    // is rounded again. Computing it in one go could differ in the last bit, which EXPECT_EQ would
    // notice.
    const float k = float(1.0 / double(std::sqrt(30.0f)));
    EXPECT_EQ(v.w, 4.0f * k);
    Vector4f l;
    l.Lerp({1, 1, 1, 1}, {0, 0, 0, 0}, 0.1f);
    EXPECT_EQ(l.x, float(1.0 - double(0.1f)));
    Vector4f m = {1, 2, 3, 4};
    m.Multiply({2, 2, 2, 0.5f}).Scale(2.0f);
    ExpectQuaternion(m, 4, 8, 12, 4);
}

#ifdef GEOMETRY_HAVE_EIGEN

// Random rotations cover all four extraction cases.
TEST(QuaternionEigenTest, ConversionsMatchEigenBothWays) {
    // The fixed seed repeats the same 400 rotations. Four normally distributed components, once
    // normalised, favour no direction.
    std::mt19937 random(23);
    std::normal_distribution<double> n;
    int cases[4] = {};
    for (int i = 0; i < 400; ++i) {
        Eigen::Quaterniond e(n(random), n(random), n(random), n(random));
        e.normalize();
        const Eigen::Matrix3d rotation = e.toRotationMatrix();

        // Our axes are the transpose of Eigen's rotation matrix.
        Basis3d fromQ;
        Quaternion({float(e.x()), float(e.y()), float(e.z()), float(e.w())}).ToMatrix(fromQ);
        EXPECT_LT((ToEigen(fromQ) - rotation.transpose()).cwiseAbs().maxCoeff(), 1e-6);
        Basis3d fromQd;
        Quaterniond{e.x(), e.y(), e.z(), e.w()}.ToBasis(fromQd);
        EXPECT_LT((ToEigen(fromQd) - rotation.transpose()).cwiseAbs().maxCoeff(), 1e-6);

        const Basis3d axes = FromEigen(rotation.transpose());
        Quaterniond qd;
        qd.SetFromBasis(axes);
        Quaternion qf;
        qf.SetFromMatrix(FloatAxes(axes));
        // q and -q are the same rotation, so the sign is matched to Eigen's before comparing. It
        // is taken from qd and used for qf too, so the float version must also choose the same
        // sign as the double one.
        const double sign = qd.w * e.w() + qd.x * e.x() + qd.y * e.y() + qd.z * e.z() < 0 ? -1 : 1;
        EXPECT_NEAR(sign * qd.x, e.x(), 1e-6);
        EXPECT_NEAR(sign * qd.y, e.y(), 1e-6);
        EXPECT_NEAR(sign * qd.z, e.z(), 1e-6);
        EXPECT_NEAR(sign * qd.w, e.w(), 1e-6);
        EXPECT_NEAR(sign * qf.w, e.w(), 2e-6);
        EXPECT_NEAR(sign * qf.x, e.x(), 2e-6);

        // Which case ran: the component that came out as s / 4.
        const double m0 = axes.axisX.x, m4 = axes.axisY.y, m8 = axes.axisZ.z;
        // Repeats the choice of the extraction, with each sum rounded to float before the
        // comparison. A half turn about x has the diagonal 1, -1, -1: the first sum is 0, the
        // second 4, so it counts as case 1.
        const int which = float(1 + m0 + m4 + m8) > 1   ? 0
                          : float(1 + m0 - m4 - m8) > 1 ? 1
                          : float(1 - m0 + m4 - m8) > 1 ? 2
                                                        : 3;
        ++cases[which];

        // And back: the same axes within float rounding.
        Basis3d back;
        qd.ToBasis(back);
        EXPECT_LT((ToEigen(back) - ToEigen(axes)).cwiseAbs().maxCoeff(), 1e-6);
    }
    // Guards the test itself: a case that was hardly reached would leave its formulas unchecked.
    for (int c : cases) EXPECT_GT(c, 10);
}

#endif

}  // namespace
