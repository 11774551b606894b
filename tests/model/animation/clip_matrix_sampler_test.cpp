// ClipMatrixJointSampler and BlendTransforms: the blend against numpy in
// float32, triangle weights against scipy's Delaunay barycentric transform
// inside and a brute-force nearest border outside, the polyline weights,
// the matrix checks, and joints sampled as the blend of their clips.

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "model/animation/clip_matrix_joint_sampler.h"
#include "support/python_reference.h"

using namespace model;

namespace {

// The first curve track: at phase 0.4 it lies at (0.4, 0.5, 0) and is turned by 0.48 about z. Bend
// differs from it in both position and turning axis, so a sampler that reads the wrong track is
// far outside the tolerances below.
TrackPose Sway(double t) {
    return {{float(t), 0.5f, 0.0f}, AxisAngle(0, 0, 1, 1.2 * t)};
}
TrackPose Bend(double t) {
    return {{0.0f, 1.0f, float(-t)}, AxisAngle(1, 0, 0, 0.9 * t)};
}

// Joints 0 and 1 under it, 2 without a track anywhere. Clip 0 plays the
// tracks as they are, clip 1 swaps them on joints 0 and 1, clip 2 is
// mapped onto track 1 for joint 1 only.
tools::ModelDesc Dancer() {
    // In a clip's joint map the entry at index j names the track that joint j plays, and -1 means
    // that it plays none. Clip 1's {1, 0, -1} therefore gives Bend to joint 0 and Sway to joint 1.
    tools::ModelDesc m;
    m.joints = {{"hips", -1, RestAt(0, 0, 0), 0},
                {"spine", 0, RestAt(0, 1, 0), 0},
                {"tail", 1, RestAt(0, 2, 0), 0}};
    m.subElements = {"shared\\dance"};
    m.clips = {{"a", 0, 0, 0, 1.0f, true, 0, {0, 1, -1}},
               {"b", 0, 0, 0, 1.0f, true, 0, {1, 0, -1}},
               {"c", 0, 0, 0, 1.0f, true, 0, {-1, 1, -1}}};
    return m;
}

// The member order matters: rig_ is built from curves_, so curves_ has to be declared first. The
// skeleton is attached in the constructor body, once the rig exists, and is destroyed before it.
class MatrixSamplerTest : public ::testing::Test {
protected:
    MatrixSamplerTest() : curves_({Sway, Bend}, 61, 1.0), rig_(Dancer(), curves_) {
        EXPECT_TRUE(skeleton_.SetSkeleton(rig_.Skeleton()));
    }
    PackedCurves curves_;
    ClipRig rig_;
    SkeletonEvaluator skeleton_;
};

TEST(BlendTransformsTest, MatchesNumpyFloat32) {
    std::mt19937 random(76);
    std::uniform_real_distribution<double> unit(-2.0, 2.0);
    std::vector<std::string> arguments;
    std::vector<Transform3d> ours;
    // Cases 0 and 1 take t as exactly 0 and 1, the two ends of the blend; the other 22 draw it
    // from between them.
    for (int c = 0; c < 24; ++c) {
        Transform3d a, b;
        // Pointers to the twelve numbers of each transform, in the order axisX, axisY, axisZ,
        // translation. The same order is used for filling, for the arguments and for numpy's
        // reshape to four rows of three, so a change has to be made in all of them.
        double* va[2][12];
        Transform3d* ab[2] = {&a, &b};
        for (int k = 0; k < 2; ++k) {
            Vector3d* v[4] = {&ab[k]->axes.axisX, &ab[k]->axes.axisY, &ab[k]->axes.axisZ,
                              &ab[k]->translation};
            for (int i = 0; i < 4; ++i) {
                va[k][3 * i] = &v[i]->x;
                va[k][3 * i + 1] = &v[i]->y;
                va[k][3 * i + 2] = &v[i]->z;
            }
            // Each number is rounded to float before use, because numpy parses the arguments as
            // float32. Unrounded doubles would give the two sides different inputs.
            for (double* x : va[k]) *x = double(float(unit(random)));
        }
        const float t = c < 2 ? float(c) : float(std::uniform_real_distribution<>(0, 1)(random));
        Transform3d out;
        // The axes are random and not of unit length, so the blend of lengths is tested too.
        // Direction and length are mixed separately: at t 0.5, axes (2, 0, 0) and (0, 1, 0) mix to
        // (1, 0.5, 0), which is then stretched to the mean length 1.5 and gives about (1.342,
        // 0.671, 0).
        BlendTransforms(t, a, b, out);
        ours.push_back(out);
        // A case is 25 arguments: t, twelve numbers of a, then twelve of b. The script's
        // reshape(-1, 25) depends on this count and order.
        arguments.push_back(Number(t));
        for (int k = 0; k < 2; ++k)
            for (double* x : va[k]) arguments.push_back(Number(*x));
    }
    bool ok = false;
    const std::string out = RunPython(R"(
import sys, numpy as np
v = np.array(sys.argv[1:], dtype=np.float32).reshape(-1, 25)
for row in v:
    t, a, b = row[0], row[1:13].reshape(4, 3), row[13:25].reshape(4, 3)
    s = np.float32(1) - t
    out = []
    for i in range(3):
        d = s * a[i] + t * b[i]
        length = s * np.linalg.norm(a[i]) + t * np.linalg.norm(b[i])
        out += list(d * (length / np.linalg.norm(d)))
    out += list(s * a[3] + t * b[3])
    print(' '.join('%.9g' % x for x in out))
)",
                                      arguments, &ok);
    ASSERT_TRUE(ok) << out;
    const std::vector<double> expected = ReadNumbers(out);
    ASSERT_EQ(expected.size(), ours.size() * 12);
    for (size_t c = 0; c < ours.size(); ++c) {
        const Transform3d& o = ours[c];
        const double v[12] = {o.axes.axisX.x, o.axes.axisX.y,  o.axes.axisX.z,  o.axes.axisY.x,
                              o.axes.axisY.y, o.axes.axisY.z,  o.axes.axisZ.x,  o.axes.axisZ.y,
                              o.axes.axisZ.z, o.translation.x, o.translation.y, o.translation.z};
        // The tolerance grows with the value: 2e-6 near zero and 6e-6 for a value of 2, since
        // float32 rounding is relative.
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(v[i], expected[c * 12 + i], 2e-6 * (1 + std::fabs(v[i]))) << c << " " << i;
    }
}

// Weights inside the triangles are scipy's barycentric coordinates; outside,
// the parameters move to the nearest border (numpy brute force over the
// edges) and the weights are never negative.
TEST_F(MatrixSamplerTest, TriangleWeightsMatchScipyInsideAndTheNearestBorderOutside) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 10.0f);
    std::vector<BlendPoint> points;
    std::string pointText;
    for (int i = 0; i < 9; ++i) {
        // Nine points share three clips, so a point's index and its clip number differ from the
        // fourth point on. This lets the BlendClip check below tell the two apart. The text is
        // written from the stored floats, so that scipy triangulates the same positions.
        points.push_back({i % 3, unit(random), unit(random)});
        pointText += Number(points.back().x) + " " + Number(points.back().y) + " ";
    }
    bool ok = false;
    const std::string triangulation = RunPython(R"(
import sys, numpy as np
from scipy.spatial import Delaunay
p = np.array(sys.argv[1].split(), dtype=np.float64).reshape(-1, 2)
print(' '.join(str(i) for i in Delaunay(p).simplices.ravel()))
)",
                                                {pointText}, &ok);
    ASSERT_TRUE(ok) << triangulation;
    std::vector<int32_t> triangles;
    for (double i : ReadNumbers(triangulation)) triangles.push_back(int32_t(i));
    // The matrix holds bare pointers into points and triangles. Neither vector may grow or go away
    // while the sampler uses the matrix.
    BlendMatrix matrix;
    matrix.pointCount = int32_t(points.size());
    matrix.points = points.data();
    matrix.triangleIndexCount = int32_t(triangles.size());
    matrix.triangles = triangles.data();
    // The sampler is given the addresses of x and y. The query loop writes new values to them and
    // calls Blend again without setting the matrix a second time.
    float x = 0, y = 0;
    ClipMatrixJointSampler sampler(&skeleton_);
    ASSERT_TRUE(sampler.SetBlendMatrix(&matrix, &x, &y));

    std::vector<std::string> arguments = {pointText, triangulation};
    std::vector<std::vector<double>> ours;  // per query: x, y, then a weight per point
    for (int q = 0; q < 60; ++q) {
        // A draw from 0 to 10 is stretched to -4 to 14, so the queries fall on both sides of the
        // border around the points. A draw of 5 stays at 5.
        x = -4.0f + 18.0f * unit(random) / 10.0f;
        y = -4.0f + 18.0f * unit(random) / 10.0f;
        sampler.Blend();
        // The three corner weights are spread into one row with a place for each point, which
        // makes the row independent of the order of the corners. Adding rather than assigning
        // keeps the sum right if two corners name the same point.
        std::vector<double> row(points.size(), 0.0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(sampler.BlendClip(k), points[size_t(sampler.BlendPointIndex(k))].clip);
            row[size_t(sampler.BlendPointIndex(k))] += sampler.BlendWeight(k);
        }
        ours.push_back(row);
        arguments.push_back(Number(x) + "," + Number(y));
    }
    // The script triangulates again and asserts that it got the triangles the sampler was given.
    // It answers a query inside with nine weights and one outside with its distance to the nearest
    // border sample. Inner edges are sampled as well, which cannot shorten that distance, as they
    // lie within the hull. Samples on the longest possible edge are about 0.0007 apart, which fits
    // the tolerance of 1e-3.
    const std::string out = RunPython(R"(
import sys, numpy as np
from scipy.spatial import Delaunay
p = np.array(sys.argv[1].split(), dtype=np.float64).reshape(-1, 2)
tri = np.array(sys.argv[2].split(), dtype=int).reshape(-1, 3)
d = Delaunay(p)
assert (np.sort(d.simplices, axis=1) == np.sort(tri, axis=1)).all()
# Dense points along every edge, for the nearest border.
s = np.linspace(0, 1, 20001)[:, None]
border = np.concatenate([p[a] + s * (p[b] - p[a]) for t in tri for a, b in
                         ((t[0], t[1]), (t[1], t[2]), (t[2], t[0]))])
for arg in sys.argv[3:]:
    q = np.array(arg.split(','), dtype=np.float64)
    k = d.find_simplex(q)
    if k >= 0:
        T = d.transform[k]
        b = T[:2].dot(q - T[2])
        w = np.zeros(len(p))
        w[d.simplices[k]] = [b[0], b[1], 1 - b.sum()]
        print('in', ' '.join('%.9g' % x for x in w))
    else:
        print('out', '%.9g' % np.min(np.hypot(*(border - q).T)))
)",
                                      arguments, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    std::string line;
    int inside = 0, outside = 0;
    for (size_t q = 0; q < ours.size(); ++q) {
        ASSERT_TRUE(std::getline(lines, line));
        const std::vector<double>& w = ours[q];
        // The weighted sum of the points gives back the position that the weights stand for:
        // halves on (0, 0) and (4, 0) give (2, 0).
        double sum = 0, qx = 0, qy = 0;
        for (size_t i = 0; i < w.size(); ++i) {
            sum += w[i];
            qx += w[i] * points[i].x;
            qy += w[i] * points[i].y;
            EXPECT_GE(w[i], -1e-5) << q;
        }
        EXPECT_NEAR(sum, 1.0, 1e-5) << q;
        const std::vector<double> expected = ReadNumbers(line.substr(line.find(' ') + 1));
        // Query q is argument q + 2, after the points and the triangles. The comma is replaced in
        // the argument itself, which no longer matters because the script has already run.
        const std::vector<double> at =
            ReadNumbers(arguments[q + 2].replace(arguments[q + 2].find(','), 1, " "));
        if (line.rfind("in", 0) == 0) {
            ++inside;
            for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], expected[i], 1e-5) << q;
        } else {
            // Weights that are not negative and sum to 1 keep the point within the hull. The hull
            // is convex, so just one of its points is at the least distance, and comparing
            // distances is enough to identify it.
            ++outside;
            // The weights give the border point nearest to the parameters.
            EXPECT_NEAR(std::hypot(qx - at[0], qy - at[1]), expected[0], 1e-3) << q;
        }
    }
    // Both branches need enough queries; otherwise a changed seed or range could leave one of them
    // untested while the test still passes.
    EXPECT_GT(inside, 10);
    EXPECT_GT(outside, 10);
}

TEST_F(MatrixSamplerTest, PolylineWeightsAndTheMatrixChecks) {
    // A point repeated makes a segment of no length, which is skipped.
    const BlendPoint line[] = {{0, 0, 0}, {1, 2, 0}, {1, 2, 0}, {2, 4, 0}};
    BlendMatrix matrix;
    matrix.pointCount = 4;
    matrix.points = line;
    matrix.maxX = 4;
    float x = 0, y = 0;
    ClipMatrixJointSampler sampler(&skeleton_);
    ASSERT_TRUE(sampler.SetBlendMatrix(&matrix, &x, &y));
    // At x 3 the segment from point 2 (x 2) to point 3 (x 4) is used with weight (3 - 2) / (4 - 2)
    // = 0.5. At x 2 the first segment that reaches it is taken, at its end. The values 9 and -3
    // lie beyond the line and stay on its last and first points.
    struct Case {
        float x;
        int point;     // the segment's start
        float weight;  // of its end
    } cases[] = {{0, 0, 0}, {1, 0, 0.5f}, {2, 0, 1}, {3, 2, 0.5f}, {9, 2, 1}, {-3, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        x = c.x;
        sampler.Blend();
        EXPECT_EQ(sampler.BlendPointIndex(0), c.point);
        EXPECT_EQ(sampler.BlendPointIndex(1), c.point + 1);
        EXPECT_FLOAT_EQ(sampler.BlendWeight(0), 1 - c.weight);
        EXPECT_FLOAT_EQ(sampler.BlendWeight(1), c.weight);
        EXPECT_EQ(sampler.BlendWeight(2), 0.0f);
    }
    // Triangle and clip indices are checked when the matrix is set.
    const BlendPoint badClip[] = {{0, 0, 0}, {3, 1, 0}};
    const int32_t outOfRange[] = {0, 1, 4};
    const int32_t negative[] = {0, -1, 2};
    // Each row breaks one rule: clip 3 where the model has clips 0 to 2, point 4 where there are
    // points 0 to 3, a negative index, and two indices, which make no whole triangle. The two
    // indices in the last row are in range, so the count alone gets it refused.
    struct Bad {
        const BlendPoint* points;
        int32_t count;
        const int32_t* triangles;
        int32_t indices;
    } bad[] = {{badClip, 2, nullptr, 0},
               {line, 4, outOfRange, 3},
               {line, 4, negative, 3},
               {line, 4, outOfRange, 2}};
    for (const Bad& b : bad) {
        BlendMatrix m;
        m.pointCount = b.count;
        m.points = b.points;
        m.triangles = b.triangles;
        m.triangleIndexCount = b.indices;
        // A refused matrix also drops the one set before. In the first round that is the valid
        // polyline from above, so the null check shows that it is not kept.
        EXPECT_FALSE(sampler.SetBlendMatrix(&m, &x, &y));
        EXPECT_EQ(sampler.Matrix(), nullptr);
    }
}

// Every joint the clips animate is their blend at the sampler's time; a
// joint none of them animates takes the rest pose.
TEST_F(MatrixSamplerTest, JointsBlendTheirClips) {
    const BlendPoint corners[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}};
    const int32_t triangle[] = {0, 1, 2};
    BlendMatrix matrix;
    matrix.pointCount = 3;
    matrix.points = corners;
    matrix.triangleIndexCount = 3;
    matrix.triangles = triangle;
    float x = 0.3f, y = 0.5f;  // weights 0.2, 0.3, 0.5
    ClipMatrixJointSampler sampler(&skeleton_);
    // The clip has to be set before the matrix, since SetClip drops a matrix that is already
    // there.
    sampler.SetClip(0);
    sampler.Seek(0.4);
    ASSERT_TRUE(sampler.SetBlendMatrix(&matrix, &x, &y));
    sampler.Refresh();
    const float w[3] = {0.2f, 0.3f, 0.5f};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(sampler.BlendWeight(k), w[k], 1e-6);
    const Transform3d sway = ToTransform(Sway(0.4)), bend = ToTransform(Bend(0.4));
    // Joint 0: clips a and b (c leaves it); joint 1: all three.
    Transform3d joint0, joint1;
    // Weights are applied pairwise, each as its share of the total so far. For joint 0 clip b has
    // 0.3 of 0.2 + 0.3, which is 0.6. Joint 1 starts the same way with the tracks swapped, and
    // clip c then has 0.5 of 1.0, blended into the running result.
    BlendTransforms(0.3f / 0.5f, sway, bend, joint0);
    BlendTransforms(0.3f / 0.5f, bend, sway, joint1);
    BlendTransforms(0.5f, joint1, bend, joint1);
    const Transform3d expected[2] = {joint0, joint1};
    for (int joint = 0; joint < 2; ++joint) {
        Transform3d out = Identity3d();
        // The parent starts at 0, so the -1 checked below must have been written by SampleTrack.
        int parent = 0;
        sampler.SampleTrack(joint, out, parent);
        EXPECT_LT(Difference(out, expected[joint]), 3e-3) << joint;
        EXPECT_EQ(parent, -1);
    }
    Transform3d tail;
    int parent = 0;
    sampler.SampleTrack(2, tail, parent);
    EXPECT_LT(Difference(tail, skeleton_.LocalRest(2)), 1e-12);
    // The matrix goes with a new clip; a copy keeps the plain sampler's state.
    ClipMatrixJointSampler copy(&skeleton_, sampler);
    EXPECT_EQ(copy.Clip(), 0);
    EXPECT_EQ(copy.Time(), sampler.Time());
    EXPECT_EQ(copy.Matrix(), nullptr);
    sampler.SetClip(1);
    EXPECT_EQ(sampler.Matrix(), nullptr);
}

}  // namespace
