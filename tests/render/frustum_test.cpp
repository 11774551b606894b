/*
 * Checks how Frustum accepts or rejects spheres and points, and how Camera builds its planes.
 * Normals are unit vectors pointing out of the view. In a perspective view the planes pass through
 * the eye, so with d the offset from the eye, n.d is negative inside and a sphere passes while n.d
 * is at most its radius. Tables on an unrotated camera pin down these conventions. Rotated cameras
 * then check the built planes against screen rays, the projection matrix, points of an
 * orthographic box and a numpy calculation.
 */
#include "render/frustum.h"

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/camera.h"
#include "support/python_reference.h"

using namespace render;

namespace {

using render::Camera;
using render::Frustum;

// Eye at (1, 2, 3) looking down -Z with a 90-degree square view: side
// normals (+-1, 0, 1) / sqrt 2 and (0, +-1, 1) / sqrt 2, near (0, 0, 1).
Camera AxisCamera(float unitSize = 2.0f) {
    Camera camera;
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    pose.translation = {1.0, 2.0, 3.0};
    camera.pose.Set(pose);
    // The unit sizes are the view's width and height at distance 1. A size of 2 reaches 1 to each
    // side there, which is 45 degrees; 0.5 reaches only 0.25.
    camera.unitWidth = camera.unitHeight = unitSize;
    return camera;
}

Frustum AxisFrustum(float unitSize = 2.0f) {
    Frustum f;
    AxisCamera(unitSize).BuildFrustum(f);
    // Set after the build, so the tables rest on 1 and 100 whatever distances the build itself
    // leaves.
    f.nearDistance = 1.0f;
    f.farDistance = 100.0f;
    return f;
}

// Turns an offset from AxisCamera's eye into a world position; negative z lies ahead. The eye is
// repeated here, so it must change together with the pose above.
Vector3d FromEye(double x, double y, double z) {
    return {1.0 + x, 2.0 + y, 3.0 + z};
}

// One sphere against every sphere test: the sign conventions in one table.
TEST(FrustumSpheres, SignConventions) {
    struct Case {
        const char* what;
        Vector3d offset;  // from the eye
        double radius;
        // The columns differ in what they look at. TestSphere uses the eye plane and the four
        // sides; TestSphereInFrusta moves the eye plane out to the near distance. TestSphereRange
        // ignores the sides and limits the distance, TestCircle ignores top and bottom, and
        // TestSphereFar adds the far distance to TestSphere. TestSphereInside wants the whole
        // sphere within the planes but has no far limit.
        bool sphere, inFrusta, range, circle, far, inside;
    };
    // At z = 1 with radius 1, n.d is 1 and equals the radius, so the eye plane passes; adding the
    // near distance 1 gives 2 and TestSphereInFrusta rejects it. At z = -110 with radius 10, the
    // distance 110 equals 100 + 10 and still passes. At (0, 30, -10) the top plane gives (30 - 10)
    // / sqrt 2 = 14.1, more than the radius 1.
    const Case cases[] = {
        {"well inside", {0, 0, -10}, 1, true, true, true, true, true, true},
        {"touches the eye plane", {0, 0, 1}, 1, true, false, true, true, true, false},
        {"across the eye plane only", {0, 0, 0.5}, 1, true, false, true, true, true, false},
        {"behind the eye", {0, 0, 1.5}, 1, false, false, false, false, false, false},
        {"beyond the far distance", {0, 0, -150}, 10, true, true, false, false, false, true},
        {"touches the far distance", {0, 0, -110}, 10, true, true, true, true, true, true},
        {"above the top", {0, 30, -10}, 1, false, false, true, true, false, false},
        {"left of the left", {-30, 0, -10}, 1, false, false, true, false, false, false},
        {"straddles the right", {10, 0, -10}, 1, true, true, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Frustum f = AxisFrustum();
        const Vector3d centre = FromEye(c.offset.x, c.offset.y, c.offset.z);
        EXPECT_EQ(f.TestSphere(centre, c.radius), c.sphere);
        EXPECT_EQ(f.TestSphereInFrusta(nullptr, 0, centre, c.radius), c.inFrusta);
        EXPECT_EQ(f.TestSphereRange(centre, c.radius, 100.0), c.range);
        EXPECT_EQ(f.TestCircle(centre, c.radius), c.circle);
        EXPECT_EQ(f.TestSphereFar(centre, c.radius), c.far);
        EXPECT_EQ(f.TestSphereInside(centre, c.radius), c.inside);

        Frustum off = f;
        // A disabled frustum culls nothing: the same spheres pass, including those the row
        // rejects.
        off.enabled = 0;
        EXPECT_TRUE(off.TestSphere(centre, c.radius));
        EXPECT_TRUE(off.TestSphereInFrusta(nullptr, 0, centre, c.radius));
        EXPECT_TRUE(off.TestSphereRange(centre, c.radius, 100.0));
        EXPECT_TRUE(off.TestCircle(centre, c.radius));
        EXPECT_TRUE(off.TestSphereFar(centre, c.radius));
        EXPECT_TRUE(off.TestSphereInside(centre, c.radius));
    }
}

TEST(FrustumSpheres, ListedFrustaAlsoReject) {
    const Frustum wide = AxisFrustum();
    Frustum narrow = AxisFrustum(0.5f);
    narrow.nearDistance = 5.0f;
    // At depth 10 the wide view reaches 10 to the side and the narrow one only 2.5, so x = 4 with
    // radius 0.5 is outside the narrow view alone.
    const Vector3d aside = FromEye(4.0, 0.0, -10.0);  // in the wide view only
    const Vector3d ahead = FromEye(0.0, 0.0, -10.0);
    const Vector3d close = FromEye(0.0, 0.0, -3.0);  // nearer than the narrow near distance
    EXPECT_TRUE(wide.TestSphereInFrusta(nullptr, 0, aside, 0.5));
    EXPECT_FALSE(wide.TestSphereInFrusta(&narrow, 1, aside, 0.5));
    EXPECT_TRUE(wide.TestSphereInFrusta(&narrow, 1, ahead, 0.5));
    // For the narrow view, -3 plus its near distance 5 gives 2, more than the radius 0.5. The wide
    // view, with near distance 1, would accept this sphere.
    EXPECT_FALSE(wide.TestSphereInFrusta(&narrow, 1, close, 0.5));

    Frustum off = wide;
    off.enabled = 0;
    // Disabling the frustum itself does not switch off the listed ones; each is judged by its own
    // flag, as the last check shows from the other side.
    EXPECT_FALSE(off.TestSphereInFrusta(&narrow, 1, aside, 0.5));
    narrow.enabled = 0;
    EXPECT_TRUE(wide.TestSphereInFrusta(&narrow, 1, aside, 0.5));
}

TEST(FrustumPoints, SomePointMustPassEachPlane) {
    const Frustum f = AxisFrustum();
    // A long bar across the view: no point inside, every plane passed by one.
    const Vector3f bar[2] = {{-49.0f, 2.0f, -7.0f}, {51.0f, 2.0f, -7.0f}};
    // Different points may pass different planes. The right end, 50 to the side at depth 10, is
    // inside the left plane, and the left end is inside the right plane. A bar crossing the view
    // is therefore kept although both of its ends lie outside.
    EXPECT_TRUE(f.TestPoints(bar, 2, 0.0f));
    const Vector3f leftOfView[2] = {{-49.0f, 2.0f, -7.0f}, {-29.0f, 2.0f, -7.0f}};
    // Both points are outside the same plane: the nearer one gives (30 - 10) / sqrt 2 = 14.1 on
    // the left plane and the other 28.3. Neither is below 0, but both are below the threshold of
    // 50.
    EXPECT_FALSE(f.TestPoints(leftOfView, 2, 0.0f));
    EXPECT_TRUE(f.TestPoints(leftOfView, 2, 50.0f));  // a threshold widens the planes
    // On the eye plane (n.d = 0): passing needs strictly less than 0.
    const Vector3f onEyePlane[1] = {{1.0f, 2.0f, 3.0f}};
    EXPECT_FALSE(f.TestPoints(onEyePlane, 1, 0.0f));
    // Without points no plane finds one that passes, so an empty list is rejected; a disabled
    // frustum accepts even that.
    EXPECT_FALSE(f.TestPoints(bar, 0, 0.0f));

    Frustum off = f;
    off.enabled = 0;
    EXPECT_TRUE(off.TestPoints(bar, 0, 0.0f));
}

TEST(FrustumPoints, PolygonUsesTheNearDistance) {
    const Frustum f = AxisFrustum();                 // near distance 1
    const Vector3f close[1] = {{1.0f, 2.0f, 2.5f}};  // 0.5 in front
    const Vector3f ahead[1] = {{1.0f, 2.0f, 1.0f}};  // 2 in front
    // TestPoints measures from the eye plane, where 0.5 in front gives -0.5. TestPolygon adds the
    // near distance, and -0.5 + 1 = 0.5 is no longer below 0.
    EXPECT_TRUE(f.TestPoints(close, 1, 0.0f));
    EXPECT_FALSE(f.TestPolygon(nullptr, 0, close, 1, 0.0f));
    EXPECT_TRUE(f.TestPolygon(nullptr, 0, ahead, 1, 0.0f));

    Frustum farther = f;
    farther.nearDistance = 3.0f;
    // The listed frustum applies its own near distance: -2 + 3 = 1 fails, although the first
    // frustum accepts the point with -2 + 1 = -1.
    EXPECT_FALSE(f.TestPolygon(&farther, 1, ahead, 1, 0.0f));

    Frustum off = f;
    off.enabled = 0;
    EXPECT_TRUE(off.TestPolygon(nullptr, 0, ahead, 0, 0.0f));
    EXPECT_FALSE(off.TestPolygon(&f, 1, ahead, 0, 0.0f));  // a tested plane refuses no points
}

TEST(FrustumBuild, PlanesHoldTheViewEdges) {
    Camera camera = AxisCamera(1.5f);
    Transform3d pose;
    // A tilted axis of unit length (0.36 + 0.64 = 1), with unequal view sizes, so that swapped
    // axes or a mixed-up width and height would show.
    pose.axes.SetAxisAngle(0.7, 0.0, 0.6, 0.8);
    pose.translation = {-4.0, 1.0, 9.0};
    camera.pose.Set(pose);
    camera.unitHeight = 0.8f;
    camera.screenRect = {0.0f, 0.0f, 100.0f, 50.0f};
    Frustum f;
    camera.BuildFrustum(f);
    EXPECT_EQ(f.enabled, 1);
    // The corner rays lie on two planes each.
    struct Corner {
        FloatPoint pixel;
        // The two planes that meet along this corner's ray. They point into f, which must outlive
        // the table.
        const Vector3d* a;
        const Vector3d* b;
    };
    // Pixel y grows downwards, so y = 0 belongs to the top plane and y = 50 to the bottom one.
    const Corner corners[] = {{{0, 0}, &f.left, &f.top},
                              {{100, 0}, &f.right, &f.top},
                              {{0, 50}, &f.left, &f.bottom},
                              {{100, 50}, &f.right, &f.bottom}};
    for (const Corner& c : corners) {
        Vector3d origin, direction;
        camera.ScreenRay(c.pixel, origin, direction);
        // A ray from the eye that lies in a plane through the eye is at right angles to the
        // plane's normal.
        EXPECT_NEAR(c.a->Dot(direction), 0.0, 1e-6);
        EXPECT_NEAR(c.b->Dot(direction), 0.0, 1e-6);
        EXPECT_NEAR(c.a->LengthSquared(), 1.0, 1e-6);
    }
    Vector3d centre, ahead;
    camera.ScreenRay({50, 25}, centre, ahead);
    // The corner checks expect 0 and cannot notice a normal that points the wrong way. The ray
    // through the middle of the screen can: outward normals must give a negative product with it.
    for (const Vector3d* n : {&f.near, &f.left, &f.right, &f.bottom, &f.top}) {
        EXPECT_LT(n->Dot(ahead), 0.0);
    }

    // The same planes from the projection matrix.
    camera.nearDistance = 0.1f;
    camera.farDistance = 50.0f;
    // The projection has to be refreshed after the distances change, because the second build
    // takes its planes from that matrix.
    camera.UpdateProjection();
    Frustum fromMatrix;
    camera.BuildFrustumForProjection(fromMatrix, camera.projection);
    // Only the four side planes are compared between the two builds.
    const Vector3d* a[4] = {&f.left, &f.right, &f.bottom, &f.top};
    const Vector3d* b[4] = {&fromMatrix.left, &fromMatrix.right, &fromMatrix.bottom,
                            &fromMatrix.top};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(a[i]->x, b[i]->x, 1e-6) << i;
        EXPECT_NEAR(a[i]->y, b[i]->y, 1e-6) << i;
        EXPECT_NEAR(a[i]->z, b[i]->z, 1e-6) << i;
    }
}

// An orthographic view is a box, not a pyramid from the eye: nothing inside
// it may be culled, whichever way its frustum is built.
TEST(FrustumBuild, OrthographicViewKeepsWhatItSees) {
    Camera camera = AxisCamera(4.0f);
    Transform3d pose;
    pose.axes.SetAxisAngle(0.7, 0.0, 0.6, 0.8);
    pose.translation = {-4.0, 1.0, 9.0};
    camera.pose.Set(pose);
    camera.unitHeight = 3.0f;
    camera.nearDistance = 0.5f;
    camera.farDistance = 100.0f;
    camera.orthographic = 1;
    camera.UpdateProjection();
    Frustum own, fromMatrix;
    camera.BuildFrustum(own);
    camera.BuildFrustumForProjection(fromMatrix, camera.projection);
    // A fixed seed keeps the sample the same from run to run, so a failing index can be looked at
    // again.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> across(-0.5, 0.5);
    std::uniform_real_distribution<double> depth(0.5, 100.0);
    for (int i = 0; i < 200; ++i) {
        // A point of the box in view space: up to half the width and height to each side, from the
        // near to the far distance. A pyramid of the same unit width would reach only 1 to the
        // side at depth 0.5, where the box reaches 2, and would wrongly cull such points.
        const Vector3d view = {across(random) * camera.unitWidth,
                               across(random) * camera.unitHeight, -depth(random)};
        Vector3d p;
        // From view to world space: first rotate by the camera's axes, then add its position. The
        // other order would rotate the position too.
        camera.pose.current.axes.MultiplyVector(view, p);
        p.Add(camera.pose.current.translation);
        Vector3f point;
        p.ToFloat(point);
        for (const Frustum* f : {&own, &fromMatrix}) {
            // The small radius leaves room for rounding, while TestPoints gets the same position
            // as floats with no slack.
            EXPECT_TRUE(f->TestSphere(p, 0.01)) << i;
            EXPECT_TRUE(f->TestPoints(&point, 1, 0.0f)) << i;
        }
    }
}

// numpy builds the planes from the world-to-clip matrix (Gribb and
// Hartmann) and classifies random spheres and point pairs.
TEST(FrustumReference, SpheresAndPointsMatchNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    Camera camera;
    Transform3d pose;
    pose.axes.SetAxisAngle(1.1, 0.48, 0.6, 0.64);
    pose.translation = {3.0, -2.0, 5.0};
    camera.pose.Set(pose);
    camera.unitWidth = 1.2f;
    camera.unitHeight = 0.7f;
    camera.nearDistance = 0.5f;
    camera.farDistance = 80.0f;
    camera.UpdateProjection();
    // viewProjection is read below, so both updates must come after the last change to the camera.
    camera.UpdateMatrices();
    Frustum f;
    camera.BuildFrustum(f);

    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-30.0f, 30.0f);
    std::uniform_real_distribution<float> size(0.0f, 4.0f);
    std::ostringstream input;
    // 17 significant digits bring a double back unchanged from text, so the script works on the
    // same numbers.
    input.precision(17);
    // Sixteen values, row by row, fill the 4 x 4 matrix that the script reads from the first input
    // line.
    for (int i = 0; i < 16; ++i) input << camera.viewProjection.m[i / 4][i % 4] << " ";
    const Vector3d& z = camera.pose.current.axes.axisZ;
    // The camera's z axis points backwards and is the eye plane's normal; the script negates its
    // product to get the distance in front. The last three numbers repeat the position set in the
    // pose and must match it.
    input << z.x << " " << z.y << " " << z.z << " 3 -2 5\n";
    std::vector<Vector3f> points;
    std::vector<float> radii;
    for (int i = 0; i < 400; ++i) {
        const Vector3f p = {coordinate(random), coordinate(random), coordinate(random)};
        points.push_back(p);
        radii.push_back(size(random));
        input << p.x << " " << p.y << " " << p.z << " " << radii.back() << "\n";
    }
    bool ok = false;
    const std::string out = RunPython(R"PY(
import sys
import numpy as np
rows = [list(map(float, l.split())) for l in sys.argv[1].strip().split('\n')]
clip = np.array(rows[0][:16]).reshape(4, 4)  # column-vector world to clip
near = np.array(rows[0][16:19]); eye = np.array(rows[0][19:22])
planes = []
for sign, row in ((1, 0), (-1, 0), (1, 1), (-1, 1)):
    p = clip[3] + sign * clip[row]
    planes.append(p / np.linalg.norm(p[:3]))
data = np.array(rows[1:])
pts, radii = data[:, :3], data[:, 3]
hom = np.hstack([pts, np.ones((len(pts), 1))])
inside = np.stack([hom @ p for p in planes], axis=1)  # signed distance, inside positive
front = -((pts - eye) @ near)
margin = np.minimum(np.min(inside, axis=1), front) + radii
sphere = margin >= 0
# A pair of points (this one and the next) passes a plane when either does.
nxt = np.roll(inside, -1, axis=0); nfront = np.roll(front, -1)
pair = np.all(np.maximum(inside, nxt) > 0, axis=1) & (np.maximum(front, nfront) > 0)
close = np.abs(margin) < 1e-4
print(''.join('x' if c else ('1' if s else '0') for s, c in zip(sphere, close)))
print(''.join('1' if p else '0' for p in pair))
)PY",
                                      {input.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    // Neither result line contains spaces, so each is read as one word holding one character per
    // point.
    std::istringstream lines(out);
    std::string spheres, pairs;
    lines >> spheres >> pairs;
    ASSERT_EQ(spheres.size(), points.size());
    ASSERT_EQ(pairs.size(), points.size());
    int visible = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        // An x marks a sphere within 0.0001 of the border, where rounding alone could decide the
        // answer; those are not compared.
        if (spheres[i] != 'x') {
            Vector3d centre;
            centre.SetFromFloat(points[i]);
            const bool expected = spheres[i] == '1';
            visible += expected;
            EXPECT_EQ(f.TestSphere(centre, radii[i]), expected) << i;
        }
        // The last point is paired with the first, just as np.roll wraps around in the script.
        const Vector3f pair[2] = {points[i], points[(i + 1) % points.size()]};
        EXPECT_EQ(f.TestPoints(pair, 2, 0.0f), pairs[i] == '1') << i;
    }
    EXPECT_GT(visible, 10);  // the sample is not all on one side
}

}  // namespace
