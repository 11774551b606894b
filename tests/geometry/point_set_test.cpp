/*
 * Checks boxes, extents, spheres and axis projections of small point sets against values worked
 * out by hand. Most cases share the four points of kPoints, whose coordinates are small integers,
 * so the boxes compare exactly. The remaining cases fix what empty sets return, where results
 * round to float, and that a box includes its boundary.
 */
#include "geometry/point_set.h"

#include <cmath>

#include <gtest/gtest.h>

#include "geometry/geometry_array.h"

using namespace geometry;

namespace {

const Vector3f kPoints[4] = {{1, -2, 3}, {-1, 5, 0}, {0, 0, 7}, {4, 4, -4}};

TEST(PointSetTest, BoxesOfRangesAndArrays) {
    Bounds3d box;
    // Covers points 1 and 2; point 0 would pull min.y down to -2.
    BoundsOfPointRange(kPoints, 1, 2, box);
    EXPECT_EQ(box.min.x, -1.0);
    EXPECT_EQ(box.min.y, 0.0);
    EXPECT_EQ(box.max.y, 5.0);
    EXPECT_EQ(box.max.z, 7.0);

    Vector3fArray points;
    points.AppendN(kPoints, 4);
    Bounds3d all;
    points.Bounds(all);
    EXPECT_EQ(all.min.z, -4.0);
    EXPECT_EQ(all.max.x, 4.0);
    Bounds3d same;
    BoundingBoxOfPoints(kPoints, 4, same);
    EXPECT_EQ(same.min.y, all.min.y);

    Vector3d extent;
    ExtentOfPoints(kPoints, 4, extent);
    // Largest minus smallest per axis: 4 - (-1), 5 - (-2) and 7 - (-4).
    EXPECT_EQ(extent.x, 5.0);
    EXPECT_EQ(extent.y, 7.0);
    EXPECT_EQ(extent.z, 11.0);
}

TEST(PointSetTest, EmptySetsKeepTheSentinels) {
    Vector3fArray none;
    Bounds3d box;
    none.Bounds(box);
    // An empty set leaves the box inverted, with min above max, so callers must expect that rather
    // than a box of size zero.
    EXPECT_EQ(box.min.x, 2e20);
    EXPECT_EQ(box.max.z, -2e20);
    float lo = 0, hi = 0;
    ProjectPointsOnAxis(kPoints, 0, {1, 0, 0}, lo, hi);
    EXPECT_EQ(lo, 2e20f);
    EXPECT_EQ(hi, -2e20f);
}

TEST(PointSetTest, SphereAroundTheBoxCentre) {
    const Vector3f two[2] = {{0, 0, 0}, {2, 0, 0}};
    Vector3d centre;
    double radius = 0;
    BoundingSphereOfPoints(two, 2, centre, radius);
    EXPECT_EQ(centre.x, 1.0);
    EXPECT_EQ(centre.y, 0.0);
    EXPECT_EQ(radius, 1.0);

    // The radius is the float root of the float-rounded largest square.
    BoundingSphereOfPoints(kPoints, 4, centre, radius);
    // The box centre is (1.5, 1.5, 1.5) and the farthest point is the last, with 6.25 + 6.25 +
    // 30.25 = 42.75.
    double largest = 0;
    for (const Vector3f& p : kPoints) {
        const double dx = p.x - centre.x, dy = p.y - centre.y, dz = p.z - centre.z;
        largest = std::max(largest, dx * dx + dy * dy + dz * dz);
    }
    EXPECT_EQ(radius, double(std::sqrt(float(largest))));
}

TEST(PointSetTest, ProjectionRoundsEachDotProduct) {
    const Vector3f axis = {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f};
    float lo = 0, hi = 0;
    ProjectPointsOnAxis(kPoints, 4, axis, lo, hi);
    // The axis is not of unit length and is used as given. The coordinate sums are 2, 4, 7 and 4,
    // so points 0 and 2 are the ends.
    EXPECT_EQ(lo, axis.Dot(kPoints[0]));
    EXPECT_EQ(hi, axis.Dot(kPoints[2]));
}

TEST(Bounds3fTest, VolumeAndClosedContainment) {
    const Bounds3f box = {{0, 0, 0}, {2, 3, 0.5f}};
    EXPECT_EQ(box.Volume(), 3.0f);
    EXPECT_TRUE(box.Contains({2, 3, 0.5f}));
    EXPECT_TRUE(box.Contains({0, 0, 0}));
    EXPECT_FALSE(box.Contains({2, 3, 0.51f}));
    EXPECT_FALSE(box.Contains({-0.001f, 1, 0}));
}

}  // namespace
