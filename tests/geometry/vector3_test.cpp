/*
 * Pins down where float and double vector operations round, using inputs for which an extra or a
 * missing rounding changes the result. Expected values are therefore mostly compared exactly, and
 * are written as expressions whose casts repeat the rounding steps in order. Some tests also
 * require inequality with the more precise answer, which proves that the chosen input can tell the
 * two apart.
 */
#include "geometry/vector3.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace geometry;

namespace {

// 1 + 2^-13 times 1 - 2^-13 is 1 - 2^-26: exact in doubles, 1 in floats.
constexpr float kUp = 1.0f + 0x1p-13f;
// Floats just below 1 are 2^-24 apart, so the 2^-26 missing from kUp * kDown is lost once that
// product is rounded by itself.
constexpr float kDown = 1.0f - 0x1p-13f;

TEST(Vector3fTest, SumsOfProductsRoundOnlyAtTheEnd) {
    // A float-by-float evaluation would cancel to 0.
    EXPECT_EQ(Vector3f({kUp, -1.0f, 0.0f}).Dot({kDown, 1.0f, 0.0f}), -0x1p-26f);
    Vector3f c;
    // x is kUp * kDown - 1 * 1, so it keeps -2^-26 only if both products stay in double until the
    // subtraction.
    c.Cross({0.0f, kUp, 1.0f}, {0.0f, 1.0f, kDown});
    EXPECT_EQ(c.x, -0x1p-26f);
    EXPECT_EQ(Vector3f({kUp, 1.0f, 0.0f}).DotDouble({double(kDown), -1.0, 0.0}), -0x1p-26f);
}

TEST(Vector3fTest, CrossMayOverwriteAnOperand) {
    Vector3f a = {1.0f, 0.0f, 0.0f};
    // Storing x = 0 into a too early would lose the 1 that z = a.x * 1 - a.y * 0 still needs,
    // giving 0.
    a.Cross(a, {0.0f, 1.0f, 0.0f});
    EXPECT_TRUE(a.Equals({0.0f, 0.0f, 1.0f}));
}

TEST(Vector3fTest, NormalizeScalesByTheRoundedReciprocalOfTheRoundedLength) {
    Vector3f v = {1.0f, 2.0f, 3.0f};
    v.Normalize();
    // sqrt(14) rounded, its reciprocal rounded, then three float products.
    const float k = float(1.0 / double(std::sqrt(14.0f)));
    EXPECT_EQ(v.x, 1.0f * k);
    EXPECT_EQ(v.y, 2.0f * k);
    EXPECT_EQ(v.z, 3.0f * k);
    EXPECT_NE(v.z, float(3.0 / std::sqrt(14.0)));
}

TEST(Vector3fTest, DivideMultipliesByTheRoundedReciprocal) {
    Vector3f v = {9.0f, 9.0f, 9.0f};
    v.Divide(10.0f);
    // 0.1f lies slightly above 0.1, so nine times it rounds to the float after 0.9f.
    EXPECT_EQ(v.x, 9.0f * 0.1f);
    EXPECT_NE(v.x, 0.9f);
}

TEST(Vector3fTest, LerpRoundsOneMinusT) {
    Vector3f v;
    v.Lerp({1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, 0.1f);
    EXPECT_EQ(v.x, float(1.0 - double(0.1f)));
}

TEST(Vector3fTest, DistancesRoundEachDifference) {
    const Vector3f a = {1e8f, 0.0f, 0.0f};
    const Vector3f b = {1.0f, 0.0f, 0.0f};
    // 1e8 - 1 rounds back to 1e8 in floats.
    EXPECT_EQ(a.DistanceSquared(b), 1e16f);
    EXPECT_EQ(a.Distance(b), 1e8f);
    EXPECT_EQ(a.DistanceBetween(b), a.Distance(b));
    EXPECT_EQ(Vector3f({3.0f, 4.0f, 0.0f}).Distance({0.0f, 0.0f, 0.0f}), 5.0f);
}

TEST(Vector3fTest, MixedPrecisionAddStoresFloats) {
    Vector3f v = {1.0f, 0.0f, 0.0f};
    v.AddDouble({1.0 / 3.0, 0.0, 0.0});
    EXPECT_EQ(v.x, float(1.0 + 1.0 / 3.0));
    v.SubDouble({1.0 / 3.0, 0.0, 0.0});
    // The subtraction starts from the stored float, so the first rounding is nested inside the
    // second.
    EXPECT_EQ(v.x, float(double(float(1.0 + 1.0 / 3.0)) - 1.0 / 3.0));
    EXPECT_EQ(Square(1.0f / 3.0f), (1.0f / 3.0f) * (1.0f / 3.0f));
}

TEST(Vector3dTest, LengthAndNormalizeUseSinglePrecisionFactors) {
    Vector3d v = {3.0, 4.0, 0.0};
    v.Normalize();
    // The length is 5 and its reciprocal is rounded to 0.2f before being widened, so x misses 0.6
    // even though the members are doubles.
    EXPECT_EQ(v.x, 3.0 * double(0.2f));
    EXPECT_EQ(v.y, 4.0 * double(0.2f));
    EXPECT_NE(v.x, 0.6);
    EXPECT_EQ(Vector3d({1.0, 1.0, 1.0}).Length(), double(std::sqrt(3.0f)));
    EXPECT_EQ(Vector3d({1.0, 1.0, 1.0}).LengthSquared(), 3.0);

    Vector3d d = {1.0, 2.0, 3.0};
    d.Divide(3.0);
    EXPECT_EQ(d.x, double(1.0f / 3.0f));
}

TEST(Vector3dTest, LerpAndDistanceRoundAtTheirPoints) {
    Vector3d v;
    v.Lerp({1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, 0.1);
    EXPECT_EQ(v.x, double(0.9f));

    const Vector3d third = {1.0 / 3.0, 0.0, 0.0};
    // The difference is narrowed to float before squaring, while the square itself is taken in
    // double.
    const double f = 1.0f / 3.0f;
    EXPECT_EQ(third.DistanceSquaredTo({0.0f, 0.0f, 0.0f}), f * f);
}

TEST(Vector3dTest, CrossInFullPrecisionOrRounded) {
    // x is 1/3 * 1/3 - 1 * 1, about -8/9, which has no exact binary form, so narrowing to float is
    // visible.
    const Vector3d a = {0.0, 1.0 / 3.0, 1.0};
    const Vector3d b = {0.0, 1.0, 1.0 / 3.0};
    Vector3d exact, rounded;
    exact.SetCross(a, b);
    rounded.SetCrossRounded(a, b);
    EXPECT_EQ(exact.x, 1.0 / 9.0 - 1.0);
    EXPECT_EQ(rounded.x, double(float(1.0 / 9.0 - 1.0)));
    Vector3d withFloat;
    withFloat.SetCross(a, Vector3f{0.0f, 1.0f, 0.5f});
    EXPECT_EQ(withFloat.x, 1.0 / 6.0 - 1.0);
    Vector3f narrow;
    narrow.SetCrossOfDoubles(a, b);
    EXPECT_EQ(narrow.x, float(1.0 / 9.0 - 1.0));
}

TEST(Vector3dTest, BoxAccumulationKeepsTheExtremes) {
    // Starting the minimum high and the maximum low lets the first point replace both. The
    // extremes then come from different points: lo.x from the second, lo.y from the first.
    Vector3d lo = {2e20, 2e20, 2e20};
    Vector3d hi = {-2e20, -2e20, -2e20};
    for (const Vector3f& p : {Vector3f{1, -2, 3}, Vector3f{-1, 5, 0}, Vector3f{0, 0, 7}}) {
        lo.MinOf(p);
        hi.MaxOf(p);
    }
    EXPECT_EQ(lo.x, -1.0);
    EXPECT_EQ(lo.y, -2.0);
    EXPECT_EQ(lo.z, 0.0);
    EXPECT_EQ(hi.x, 1.0);
    EXPECT_EQ(hi.y, 5.0);
    EXPECT_EQ(hi.z, 7.0);
}

TEST(Vector3dTest, MixedOperandsAndOutputs) {
    const Vector3d a = {1.0, 2.0, 3.0};
    Vector3d sum, diff, neg;
    a.SumWithFloat({0.5f, 0.5f, 0.5f}, sum);
    a.Subtract(Vector3f{1.0f, 1.0f, 1.0f}, diff);
    a.Negate(neg);
    EXPECT_EQ(sum.z, 3.5);
    EXPECT_EQ(diff.y, 1.0);
    EXPECT_EQ(neg.x, -1.0);
    EXPECT_EQ(a.Dot(Vector3f{1.0f, 1.0f, 1.0f}), 6.0);
    Vector3f narrowed;
    Vector3d({1.0 / 3.0, 0.0, 0.0}).ToFloat(narrowed);
    EXPECT_EQ(narrowed.x, 1.0f / 3.0f);
}

}  // namespace
