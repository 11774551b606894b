/*
 * Fits oriented boxes and capsules to point sets and checks the axes, extents and radii. Boxes
 * with known corners pin down exact axes and the choice among equal widths, while random clouds
 * compare the array method with the free function. A Python script then judges fits of randomly
 * turned boxes independently. The fitted bounds are coordinates along the fitted axes, not world
 * coordinates, so a box has meaning only together with its basis.
 */
#include "geometry/oriented_box.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/geometry_array.h"
#include "support/python_reference.h"

using namespace geometry;

namespace {

// The bits of i choose the signs of x, y and z: i = 5, binary 101, gives (hx, -hy, hz).
Vector3fArray BoxCorners(float hx, float hy, float hz) {
    Vector3fArray points;
    for (int i = 0; i < 8; ++i) {
        const Vector3f p = {i & 1 ? hx : -hx, i & 2 ? hy : -hy, i & 4 ? hz : -hz};
        points.AppendN(&p, 1);
    }
    return points;
}

// The comparison is exact, but a negative zero still equals zero, so the sign of a zero component
// does not matter.
void ExpectAxis(const Vector3d& axis, double x, double y, double z) {
    EXPECT_EQ(axis.x, x);
    EXPECT_EQ(axis.y, y);
    EXPECT_EQ(axis.z, z);
}

TEST(OrientedBoxTest, AxisAlignedBoxGetsLeastWidthFirst) {
    const Vector3fArray points = BoxCorners(2.0f, 1.0f, 0.5f);
    Bounds3d box;
    Basis3d axes;
    points.FitOrientedBox(box, axes);
    // (0, 0, -1) is the first grid direction with width 1, and the unturned
    // second candidate wins with its bonus.
    ExpectAxis(axes.axisX, 0, 0, -1);
    ExpectAxis(axes.axisY, 0, -1, 0);
    ExpectAxis(axes.axisZ, 1, 0, 0);
    // The half sizes 2, 1 and 0.5 make sides of 4, 2 and 1. The first axis runs along world z and
    // takes the 1, the second along y takes the 2, and the third along x takes the 4.
    EXPECT_EQ(box.max.x - box.min.x, 1.0);
    EXPECT_EQ(box.max.y - box.min.y, 2.0);
    EXPECT_EQ(box.max.z - box.min.z, 4.0);
    EXPECT_EQ(box.min.z, -2.0);
}

TEST(OrientedBoxTest, TiesKeepTheFirstVisitedDirection) {
    // Every face direction of a cube has width 2; (0, -1, 0) comes first in
    // x, y, z order, before (0, 0, -1) and (1, 0, 0).
    const Vector3fArray cube = BoxCorners(1.0f, 1.0f, 1.0f);
    Bounds3d box;
    Basis3d axes;
    cube.FitOrientedBox(box, axes);
    ExpectAxis(axes.axisX, 0, -1, 0);
    ExpectAxis(axes.axisY, 0, 0, 1);
    ExpectAxis(axes.axisZ, 1, 0, 0);
}

TEST(OrientedBoxTest, CapsulesOfACube) {
    const Vector3fArray cube = BoxCorners(1.0f, 1.0f, 1.0f);
    Vector3d end0, end1;
    double radius = 0;
    cube.FitCapsule(end0, end1, radius);
    // The radius is half the diagonal of the 2 by 2 cross-section, sqrt(4 + 4) / 2, about 1.414.
    // The root is taken in float and then widened, as the check is for equality.
    const double r = 0.5 * double(std::sqrt(8.0f));
    EXPECT_EQ(radius, r);
    // Along the third axis (1, 0, 0), in reversed order: the caps overlap.
    EXPECT_NEAR(end0.x, -1.0 + std::sqrt(2.0), 1e-6);
    // Each end is the face coordinate moved inwards by the radius: -1 + 1.414 = 0.414 for the
    // first and 1 - 1.414 = -0.414 for the second.
    EXPECT_NEAR(end1.x, 1.0 - std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(end1.x - end0.x, 2.0 - 2.0 * std::sqrt(2.0), 1e-6);
    EXPECT_EQ(end0.y, 0.0);
    EXPECT_EQ(end0.z, 0.0);

    Vector3d wide0, wide1;
    cube.FitCapsuleWide(wide0, wide1, radius);
    // The wide radius is larger by another factor of sqrt(2), yet the ends stay where the narrower
    // fit put them.
    EXPECT_NEAR(radius, 2.0, 1e-6);
    EXPECT_EQ(wide0.x, end0.x);
    EXPECT_EQ(wide1.x, end1.x);
}

TEST(OrientedBoxTest, PointBufferFitWithAndWithoutAGivenAxis) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    Vector3fArray points;
    for (int i = 0; i < 50; ++i) {
        // y is drawn first because z reuses it, which makes the cloud a thin sheet leaning along y
        // = z.
        const float y = 0.4f * value(random);
        const Vector3f p = {value(random), y, 0.1f * value(random) + y};
        points.AppendN(&p, 1);
    }
    Bounds3d fromArray, fromBuffer;
    Basis3d arrayAxes, bufferAxes;
    points.FitOrientedBox(fromArray, arrayAxes);
    // A zero first axis leaves the choice of direction to the fit, so the basis has to be set
    // before the call; it is input as well as output.
    bufferAxes.SetScaledIdentity(0.0);
    FitOrientedBoxToPoints(points.data, points.count, fromBuffer, bufferAxes, 1.0f);
    EXPECT_EQ(fromArray.min.x, fromBuffer.min.x);
    EXPECT_EQ(fromArray.max.z, fromBuffer.max.z);
    EXPECT_EQ(arrayAxes.axisY.y, bufferAxes.axisY.y);
    EXPECT_EQ(arrayAxes.axisZ.x, bufferAxes.axisZ.x);

    // A given first axis is used as it is, not normalised.
    Basis3d given;
    given.SetScaledIdentity(0.0);
    // With an axis of length 2 the projections double, so the expected width below is taken from 2
    // * z.
    given.axisX = {0.0, 0.0, 2.0};
    Bounds3d box;
    FitOrientedBoxToPoints(points.data, points.count, box, given, 1.0f);
    ExpectAxis(given.axisX, 0, 0, 2);
    float lo = 2e20f, hi = -2e20f;
    for (int i = 0; i < points.count; ++i) {
        lo = std::min(lo, 2.0f * points[i].z);
        hi = std::max(hi, 2.0f * points[i].z);
    }
    EXPECT_EQ(box.max.x - box.min.x, double(hi - lo));

    // A finer grid never does worse on the first width.
    Basis3d fine;
    fine.SetScaledIdentity(0.0);
    Bounds3d fineBox;
    FitOrientedBoxToPoints(points.data, points.count, fineBox, fine, 2.0f);
    // Only the first width is compared, since that is what the search over directions makes small.
    EXPECT_LE(fineBox.max.x - fineBox.min.x, fromArray.max.x - fromArray.min.x);
}

// The %a format writes the exact binary value in hexadecimal, which float.fromhex reads back
// without loss, so the script judges the very numbers of the fit.
std::string HexList(const double* values, int n) {
    std::string out;
    char text[64];
    for (int i = 0; i < n; ++i) {
        std::snprintf(text, sizeof(text), "%s%a", i ? "," : "", values[i]);
        out += text;
    }
    return out;
}

// numpy and scipy check each fit: every point lies in the box, the box
// touches the points on all six sides, the axes are orthonormal with
// determinant -1, and the box is not much larger than the hull.
constexpr const char* kCheckScript = R"(
import sys
import numpy as np
from scipy.spatial import ConvexHull
for arg in sys.argv[1:]:
    parts = [np.array([float.fromhex(t) for t in p.split(',')]) for p in arg.split(';')]
    pts, axes, lo, hi = parts[0].reshape(-1, 3), parts[1].reshape(3, 3), parts[2], parts[3]
    proj = pts @ axes.T
    tol = 1e-5 * max(1.0, np.abs(pts).max())
    inside = bool((proj >= lo - tol).all() and (proj <= hi + tol).all())
    tight = bool((np.abs(proj.min(0) - lo) < tol).all() and (np.abs(proj.max(0) - hi) < tol).all())
    ortho = bool(np.allclose(axes @ axes.T, np.eye(3), atol=1e-6))
    det = np.linalg.det(axes)
    ratio = np.prod(hi - lo) / ConvexHull(pts).volume
    print(int(inside), int(tight), int(ortho), '%.6f' % det, '%.4f' % ratio)
)";

TEST(OrientedBoxTest, FitsContainTheirPointsPerNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 random(29);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<std::string> arguments;
    const int kSets = 8;
    for (int set = 0; set < kSets; ++set) {
        // Points filling a randomly turned box of distinct sides.
        Vector3d axis = {normal(random), normal(random), normal(random)};
        axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
        Basis3d turn;
        turn.SetAxisAngleVector(3.0 * unit(random), axis);
        // These are half sides. They run from 4, 2 and 0.5 in the first set to 11, 2 and 1.2 in
        // the last, so their order stays the same.
        const double sides[3] = {4.0 + set, 2.0, 0.5 + 0.1 * set};
        Vector3fArray points;
        for (int i = 0; i < 300; ++i) {
            Vector3d p = {sides[0] * unit(random), sides[1] * unit(random),
                          sides[2] * unit(random)};
            Vector3d w;
            turn.MultiplyVector(p, w);
            // The shift moves the cloud away from the origin, so a fit that assumed centred points
            // would fail.
            const Vector3f f = {float(w.x + set), float(w.y), float(w.z - set)};
            points.AppendN(&f, 1);
        }
        Bounds3d box;
        Basis3d axes;
        points.FitOrientedBox(box, axes);

        std::vector<double> coords;
        for (int i = 0; i < points.count; ++i) {
            coords.insert(coords.end(), {points[i].x, points[i].y, points[i].z});
        }
        // The axes are written as rows, which is why the script multiplies the points by the
        // transpose to get their coordinates along each axis.
        const double a[9] = {axes.axisX.x, axes.axisX.y, axes.axisX.z, axes.axisY.x, axes.axisY.y,
                             axes.axisY.z, axes.axisZ.x, axes.axisZ.y, axes.axisZ.z};
        const double lo[3] = {box.min.x, box.min.y, box.min.z};
        const double hi[3] = {box.max.x, box.max.y, box.max.z};
        arguments.push_back(HexList(coords.data(), int(coords.size())) + ";" + HexList(a, 9) + ";" +
                            HexList(lo, 3) + ";" + HexList(hi, 3));
    }
    bool ok = false;
    // One Python process handles the whole batch: each argument joins points, axes, minimum and
    // maximum with semicolons, and each yields one output line in the same order.
    const std::string output = RunPython(kCheckScript, arguments, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    for (int set = 0; set < kSets; ++set) {
        int inside = 0, tight = 0, ortho = 0;
        double det = 0, ratio = 0;
        ASSERT_TRUE(lines >> inside >> tight >> ortho >> det >> ratio) << output;
        EXPECT_EQ(inside, 1) << "set " << set;
        EXPECT_EQ(tight, 1) << "set " << set;
        EXPECT_EQ(ortho, 1) << "set " << set;
        EXPECT_NEAR(det, -1.0, 1e-5) << "set " << set;
        EXPECT_LT(ratio, 1.6) << "set " << set;
    }
}

}  // namespace
