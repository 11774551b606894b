/*
 * Checks rotation, inversion, composition and point mapping for the double and float transform
 * types. The first tests use small matrices with known answers; the second group, built when
 * GEOMETRY_HAVE_EIGEN is defined, runs on seeded random input and takes Eigen's result as the
 * reference. The tolerances carry meaning: they are loose where a value passes through float,
 * tight where double precision must survive, and zero where two routes must give the same numbers.
 */
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "geometry/eigen_reference.h"
#include "geometry/transform3d.h"

using namespace geometry;

namespace {

constexpr double kPi = std::numbers::pi;

// A tolerance of 0.0 demands equal components, which some callers use to show that two routes
// agree exactly.
void ExpectBasisNear(const Basis3d& a, const Basis3d& b, double tolerance) {
    const Vector3d* x[3] = {&a.axisX, &a.axisY, &a.axisZ};
    const Vector3d* y[3] = {&b.axisX, &b.axisY, &b.axisZ};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(x[i]->x, y[i]->x, tolerance) << "axis " << i;
        EXPECT_NEAR(x[i]->y, y[i]->y, tolerance) << "axis " << i;
        EXPECT_NEAR(x[i]->z, y[i]->z, tolerance) << "axis " << i;
    }
}

Basis3d Identity() {
    Basis3d b;
    b.SetScaledIdentity(1.0);
    return b;
}

TEST(Basis3dTest, RotateVectorRoundsXAndYOnly) {
    // 1/3 rounds differently in float and in double, so a trip through float shows up in the
    // result. A value such as 0.5 would hide it.
    Vector3d v = {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0};
    Identity().RotateVector(v);
    EXPECT_EQ(v.x, double(1.0f / 3.0f));
    EXPECT_EQ(v.y, double(1.0f / 3.0f));
    EXPECT_EQ(v.z, 1.0 / 3.0);

    Vector3d exact;
    Identity().MultiplyVector({1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}, exact);
    EXPECT_EQ(exact.x, 1.0 / 3.0);
}

TEST(Basis3dTest, QuarterTurnAboutZTakesXToY) {
    Basis3d b;
    b.SetAxisAngle(kPi / 2, 0.0, 0.0, 1.0);
    // The cosine of kPi / 2 comes out near 6e-17 in double rather than 0, hence a small tolerance
    // in place of an exact match.
    ExpectBasisNear(b, {{0.0, 1.0, 0.0}, {-1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}}, 1e-15);
    Matrix3f f;
    Matrix3::FromAxisAngle(f, float(kPi / 2), 0.0f, 0.0f, 1.0f);
    EXPECT_NEAR(f.axisX.y, 1.0f, 1e-7f);
    EXPECT_NEAR(f.axisY.x, -1.0f, 1e-7f);
}

TEST(Basis3dTest, ScaledIdentityZeroClearsEverything) {
    Basis3d b = Identity();
    b.SetScaledIdentity(0.0);
    ExpectBasisNear(b, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0.0);
    Transform3d t = {Identity(), {1.0, 2.0, 3.0}};
    t.SetScaledIdentity(0.0);
    EXPECT_EQ(t.translation.z, 0.0);
    EXPECT_EQ(t.axes.axisX.x, 0.0);
}

TEST(TransformTest, HandednessFollowsTheTripleProduct) {
    Transform3d t = {Identity(), {0.0, 0.0, 0.0}};
    EXPECT_TRUE(t.IsRightHanded());
    // Flipping one axis turns the triple product of the three axes from 1 to -1.
    t.axes.axisY.Negate();
    EXPECT_FALSE(t.IsRightHanded());
}

TEST(TransformTest, InverseThenApplyGivesIdentity) {
    // The axes differ in length, and axisY and axisZ are not perpendicular, so a plain transpose
    // would fail as the inverse. The determinant is 6.25, well away from zero.
    Transform3d t = {{{0.0, 2.0, 0.0}, {-1.0, 0.0, 0.5}, {0.25, 0.0, 3.0}}, {4.0, -5.0, 6.0}};
    Transform3d inverse;
    inverse.SetInverse(t);
    // ApplyTo writes its result into the argument, so inverse now holds t applied after its own
    // inverse.
    t.ApplyTo(inverse);
    ExpectBasisNear(inverse.axes, Identity(), 1e-6);
    EXPECT_NEAR(inverse.translation.x, 0.0, 1e-5);
    EXPECT_NEAR(inverse.translation.y, 0.0, 1e-5);
    EXPECT_NEAR(inverse.translation.z, 0.0, 1e-5);

    // Inverting in place reads the source before writing.
    Transform3d self = t;
    self.SetInverse(self);
    Transform3d fresh;
    fresh.SetInverse(t);
    ExpectBasisNear(self.axes, fresh.axes, 0.0);
    EXPECT_EQ(self.translation.x, fresh.translation.x);
}

TEST(TransformTest, StoreMatrix4fUsesRowsForAxesAndTranslation) {
    const Transform3d t = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {10, 11, 12}};
    Matrix4f m;
    t.StoreMatrix4f(m);
    // The last column is 0, 0, 0, 1. Small integers are exact in float, so the entries can be
    // compared for equality.
    const float expected[4][4] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}, {10, 11, 12, 1}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m.m[r][c], expected[r][c]);
    }
}

#ifdef GEOMETRY_HAVE_EIGEN

TEST(TransformEigenTest, AxisAngleMatchesEigen) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> angle(-2 * kPi, 2 * kPi);
    for (int i = 0; i < 50; ++i) {
        const Eigen::Vector3d axis = RandomUnitAxis(random);
        const double a = angle(random);
        Basis3d b;
        b.SetAxisAngleVector(a, {axis.x(), axis.y(), axis.z()});
        const Eigen::Matrix3d reference = Eigen::AngleAxisd(a, axis).toRotationMatrix();
        EXPECT_LT((ToEigen(b) - reference).cwiseAbs().maxCoeff(), 1e-14);

        Matrix3f f;
        Matrix3::FromAxisAngle(f, float(a), float(axis.x()), float(axis.y()), float(axis.z()));
        const Eigen::Matrix3f ref32 =
            Eigen::AngleAxisf(float(a), axis.cast<float>()).toRotationMatrix();
        const Vector3f* axes[3] = {&f.axisX, &f.axisY, &f.axisZ};
        for (int c = 0; c < 3; ++c) {
            // An axis is a column of Eigen's matrix: x, y and z of axis c are rows 0, 1 and 2 of
            // column c.
            EXPECT_NEAR(axes[c]->x, ref32(0, c), 2e-6f);
            EXPECT_NEAR(axes[c]->y, ref32(1, c), 2e-6f);
            EXPECT_NEAR(axes[c]->z, ref32(2, c), 2e-6f);
        }
    }
}

TEST(TransformEigenTest, InversesMatchEigen) {
    std::mt19937 random(11);
    for (int i = 0; i < 50; ++i) {
        const Eigen::Affine3d a = RandomAffine(random);
        const Eigen::Affine3d reference = a.inverse(Eigen::Affine);
        const Transform3d t = FromEigen(a);

        Transform3d inverse;
        inverse.SetInverse(t);
        // Each row's reciprocal passes through a float: about 6e-8 relative.
        EXPECT_LT((ToEigen(inverse).matrix() - reference.matrix()).cwiseAbs().maxCoeff(),
                  1e-6 * (1.0 + reference.matrix().cwiseAbs().maxCoeff()));

        // Starts with a translation of its own to show that SetInverseOfAxesOnly leaves it alone.
        Transform3d axesOnly = {Identity(), {1.0, 2.0, 3.0}};
        axesOnly.SetInverseOfAxesOnly(t);
        ExpectBasisNear(axesOnly.axes, inverse.axes, 0.0);
        EXPECT_EQ(axesOnly.translation.x, 1.0);

        Transform34f narrow;
        narrow.FromDouble(t);
        Transform3d fromFloat;
        fromFloat.SetInverseOfFloat(narrow);
        // Zero tolerance: inverting the float copy must give the very same axes as inverting t
        // itself.
        ExpectBasisNear(fromFloat.axes, inverse.axes, 0.0);

        Transform34f rigid;
        // A rigid inverse agrees with a general one only for a rotation plus a translation, so
        // RandomAffine has to keep to such poses.
        rigid.SetRigidInverse(narrow);
        EXPECT_LT((ToEigen(rigid).matrix() - reference.matrix()).cwiseAbs().maxCoeff(),
                  1e-5 * (1.0 + reference.matrix().cwiseAbs().maxCoeff()));
    }
}

TEST(TransformEigenTest, CompositionMatchesEigen) {
    std::mt19937 random(13);
    for (int i = 0; i < 50; ++i) {
        const Eigen::Affine3d a = RandomAffine(random);
        const Eigen::Affine3d g = RandomAffine(random);
        const Eigen::Affine3d reference = a * g;  // a applied after g
        const double scale = 1.0 + reference.matrix().cwiseAbs().maxCoeff();

        Transform3d composed = FromEigen(g);
        // The argument is both input and output: composed goes in as g and comes out as a after g,
        // the order of a * g.
        FromEigen(a).ApplyTo(composed);
        EXPECT_LT((ToEigen(composed).matrix() - reference.matrix()).cwiseAbs().maxCoeff(),
                  1e-6 * scale);

        Transform34f viaDouble, viaFloat, gf;
        FromEigen(a).ComposeToFloat(FromEigen(g), viaDouble);
        gf.FromDouble(FromEigen(g));
        FromEigen(a).MulFloat(gf, viaFloat);
        EXPECT_LT((ToEigen(viaDouble).matrix() - reference.matrix()).cwiseAbs().maxCoeff(),
                  1e-6 * scale);
        EXPECT_LT((ToEigen(viaFloat).matrix() - reference.matrix()).cwiseAbs().maxCoeff(),
                  1e-6 * scale);

        // R_a times each axis of g's float matrix.
        Transform34f af;
        af.FromDouble(FromEigen(a));
        Matrix3f rotated;
        af.RotateMatrix(gf.axes, rotated);
        const Eigen::Matrix3d linear = a.linear() * g.linear();
        // Two off-diagonal entries are sampled; a transposed result would put other values there.
        // axisY.z is row 2 of column 1, and axisZ.x is row 0 of column 2.
        EXPECT_NEAR(rotated.axisY.z, linear(2, 1), 1e-5 * scale);
        EXPECT_NEAR(rotated.axisZ.x, linear(0, 2), 1e-5 * scale);
    }
}

TEST(TransformEigenTest, PointsMatchEigen) {
    std::mt19937 random(17);
    std::uniform_real_distribution<double> value(-100.0, 100.0);
    for (int i = 0; i < 50; ++i) {
        const Eigen::Affine3d a = RandomAffine(random);
        const Transform3d t = FromEigen(a);
        Transform34f tf;
        tf.FromDouble(t);
        // The point is drawn as floats, so widening it to double for Eigen is exact and adds no
        // error of its own.
        const Vector3f p = {float(value(random)), float(value(random)), float(value(random))};
        const Eigen::Vector3d ref = a * Eigen::Vector3d(p.x, p.y, p.z);
        const Eigen::Vector3d dir = a.linear() * Eigen::Vector3d(p.x, p.y, p.z);
        const double tolerance = 1e-6 * (1.0 + ref.cwiseAbs().maxCoeff());

        Vector3f q = p;
        t.TransformPoint(q);
        EXPECT_NEAR(q.x, ref.x(), tolerance);
        EXPECT_NEAR(q.z, ref.z(), tolerance);
        // The transform calls work in place, so q is reset to p before each one.
        q = p;
        t.RotateVector(q);
        EXPECT_NEAR(q.y, dir.y(), tolerance);
        q = p;
        tf.TransformPoint(q);
        EXPECT_NEAR(q.y, ref.y(), tolerance);
        q = p;
        tf.RotateVector(q);
        EXPECT_NEAR(q.x, dir.x(), tolerance);

        Vector3d d = {p.x, p.y, p.z};
        t.TransformPointDouble(d);
        EXPECT_NEAR(d.x, ref.x(), tolerance);
        // z is held to 1e-12 while x gets the float-sized tolerance, because z must keep double
        // precision here.
        EXPECT_NEAR(d.z, ref.z(), 1e-12 * (1.0 + std::abs(ref.z())));

        Vector3d r = {p.x, p.y, p.z};
        Transform34f::RotateByAxes(tf.axes, r);
        // A value equals its own float round trip only if it already fits a float, so this shows
        // that y was rounded.
        EXPECT_EQ(r.y, double(float(r.y)));
        EXPECT_NEAR(r.z, dir.z(), tolerance);
    }
}

TEST(TransformEigenTest, Matrix4fProductsMatchEigen) {
    std::mt19937 random(19);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    Matrix4f m;
    Vector4f s[4];
    Eigen::Matrix4f em, es;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) em(r, c) = m.m[r][c] = value(random);
        s[r] = {value(random), value(random), value(random), value(random)};
        es.row(r) << s[r].x, s[r].y, s[r].z, s[r].w;
    }
    Matrix4f product, transposed;
    // Each s[r] acts as a row vector multiplied by m, which makes the product es * em and not em *
    // es.
    m.MultiplyColumns(s, product);
    m.Transpose(transposed);
    const Eigen::Matrix4f reference = es * em;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            // An entry is a sum of four products of at most 16, so it stays within 64, where
            // floats are up to about 4e-6 apart. Transposing only moves values, so that check is
            // exact.
            EXPECT_NEAR(product.m[r][c], reference(r, c), 1e-5f);
            EXPECT_EQ(transposed.m[r][c], m.m[c][r]);
        }
    }
}

#endif

}  // namespace
