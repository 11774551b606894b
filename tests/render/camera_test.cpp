/*
 * Checks the camera from its pose and lens to pixels and back: projection and view matrices,
 * frustum planes, screen rays, cube faces, sizes on screen and the transforms handed to a device.
 * Most tests start from one camera built by MakeCamera and compare its results with a second way
 * of finding them, such as glm, the geometry library's own products or a round trip through the
 * screen. Camera space has X right, Y up and the view along negative Z, so a point at depth 5 has
 * z = -5. Changed fields take effect through UpdateProjection first and UpdateMatrices after it,
 * since the products are built from the projection.
 */
#include "render/camera.h"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#if __has_include(<glm/glm.hpp>)
// Without glm the comparisons against it drop out, and the bit-for-bit, round-trip and measuring
// tests still run.
#define CAMERA_TESTS_GLM 1
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#endif

#include "support/recording_device.h"

using namespace render;

namespace {

using render::Camera;

// Camera to world for an eye looking at a target: X right, Y up, Z back.
Transform3d LookAtPose(const Vector3d& eye, const Vector3d& target, const Vector3d& up) {
    // The eye must differ from the target, and up must not be parallel to the line between them;
    // otherwise a length of zero is divided by below.
    Vector3d back;
    eye.Subtract(target, back);
    back.Scale(1.0 / std::sqrt(back.LengthSquared()));
    Vector3d right;
    // Up crossed with back gives right in a right-handed system. Up is in general not
    // perpendicular to back, so the product is shorter than one and has to be normalised.
    right.SetCross(up, back);
    right.Scale(1.0 / std::sqrt(right.LengthSquared()));
    Vector3d y;
    // Back and right are already perpendicular unit vectors, so this product needs no normalising.
    y.SetCross(back, right);
    Transform3d t;
    t.axes.axisX = right;
    t.axes.axisY = y;
    t.axes.axisZ = back;
    t.translation = eye;
    return t;
}

// The view runs along (3, -3, -5), parallel to no world axis, so swapped or negated axes show up
// in the results.
const Vector3d kEye = {1.0, 2.0, 3.0};
const Vector3d kTarget = {4.0, -1.0, -2.0};
const Vector3d kUp = {0.0, 1.0, 0.0};

// Builds the camera most tests share. The unit sizes are the extent of the full view at depth 1,
// and 1.6 by 0.9 has the same proportions as the screen rectangle of 640 by 360 pixels, so pixels
// are square in the full view. The rectangle starts at (10, 20) rather than the origin, so a
// forgotten offset shows. The projection has to be updated before the matrices that multiply it.
Camera MakeCamera(FloatRect viewRect = {0.0f, 0.0f, 1.0f, 1.0f}, bool orthographic = false) {
    Camera camera;
    camera.pose.Set(LookAtPose(kEye, kTarget, kUp));
    camera.unitWidth = 1.6f;
    camera.unitHeight = 0.9f;
    camera.nearDistance = 0.5f;
    camera.farDistance = 200.0f;
    camera.screenRect = {10.0f, 20.0f, 650.0f, 380.0f};
    camera.viewRect = viewRect;
    camera.orthographic = orthographic ? 1 : 0;
    camera.UpdateProjection();
    camera.UpdateMatrices();
    return camera;
}

// A world point at camera-space (x, y, z).
Vector3d CameraPoint(const Camera& camera, double x, double y, double z) {
    Vector3d p = {x, y, z};
    // The base axes turn the offset into world directions, and adding the eye then places it;
    // points ahead of the camera need a negative z.
    camera.pose.base.axes.MultiplyVector({x, y, z}, p);
    p.Add(camera.pose.base.translation);
    return p;
}

// The tolerance grows with the expected element: near zero it is absolute, and for large values it
// is relative. A tolerance of 0 demands equal values.
void ExpectMatrixNear(const Matrix4f& m, const float (&expected)[4][4], double tolerance) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(m.m[r][c], expected[r][c], tolerance * (1.0 + std::fabs(expected[r][c])))
                << "element " << r << ", " << c;
        }
    }
}

// View rectangles as fractions of the full view, y running down: the whole, the right half, the
// top left quarter, a centred piece at the bottom, and one with no symmetry at all. The first,
// third and fourth are as wide as they are high, which the pixel measures further down rely on.
const FloatRect kViewRects[] = {
    {0.0f, 0.0f, 1.0f, 1.0f},   {0.5f, 0.0f, 1.0f, 1.0f},  {0.0f, 0.0f, 0.5f, 0.5f},
    {0.25f, 0.5f, 0.75f, 1.0f}, {0.1f, 0.2f, 0.35f, 0.9f},
};

// The matrices are the geometry library's products bit for bit, through
// every change the kept view-projection must notice: a new pose, a new
// projection, a matrix written over, and objects placed or not.
TEST(CameraMatrices, MatricesAreTheGeometryProductsBitForBit) {
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different here.
    const auto same = [](const Matrix4f& a, const Matrix4f& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    // Repeats the products in the order the camera must use. Another grouping would be equal in
    // mathematics but round differently in the last bits.
    const auto expectProducts = [&](const Camera& c, const char* step) {
        SCOPED_TRACE(step);
        Matrix4f m, want;
        c.projection.MulTransform3d(c.pose.inverse, m);
        m.Transpose(want);
        EXPECT_TRUE(same(c.viewProjection, want));
        Transform3d identity;
        identity.SetScaledIdentity(1.0);
        // With an identity world the combined matrix has to be the view-projection itself.
        // Otherwise the world is joined with the inverse pose first and the projection comes last;
        // multiplying the finished view-projection by the world would not give the same bits.
        if (std::memcmp(&c.world, &identity, sizeof identity) == 0) {
            EXPECT_TRUE(same(c.worldViewProjection, c.viewProjection));
        } else {
            Transform34f worldView;
            c.pose.inverse.ComposeToFloat(c.world, worldView);
            c.projection.MulTransform34f(worldView, m);
            m.Transpose(want);
            EXPECT_TRUE(same(c.worldViewProjection, want));
        }
        c.world.ToMatrix4f(want);
        EXPECT_TRUE(same(c.worldMatrix, want));
    };
    // A fixed seed gives the same poses in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> any(-50.0, 50.0);
    const auto point = [&] { return Vector3d{any(random), any(random), any(random)}; };
    Camera camera = MakeCamera();
    for (int round = 0; round < 20; ++round) {
        camera.pose.Set(LookAtPose(point(), point(), kUp));
        camera.UpdateMatrices();
        expectProducts(camera, "pose");
        // The width runs from 1.0 to 2.9, and each third round, starting with round 0, is
        // orthographic, so the kept product has to follow switches between both kinds of
        // projection.
        camera.unitWidth = float(1.0 + round * 0.1);
        camera.orthographic = round % 3 == 0 ? 1 : 0;
        camera.UpdateProjection();
        camera.UpdateMatrices();
        expectProducts(camera, "projection");
        Transform3d object = LookAtPose(point(), point(), kUp);
        // Stretching one axis makes the object more than a rotation and a move, so a shortcut that
        // assumes unit axes would fail.
        object.axes.axisX.Scale(1.5);
        camera.world = object;
        camera.UpdateMatrices();
        expectProducts(camera, "object");
        // Neither pose nor projection changes here, so UpdateMatrices has to notice the
        // overwritten result itself. The world goes back to identity in the same step, which leads
        // into the branch that reuses the view-projection.
        camera.viewProjection = {};
        camera.world.SetScaledIdentity(1.0);
        camera.UpdateMatrices();
        expectProducts(camera, "written over");
        camera.pose.Set(LookAtPose(point(), point(), kUp));
        // RebuildMatrices has to take up the new pose by itself, without UpdateMatrices before it.
        camera.RebuildMatrices();
        expectProducts(camera, "rebuilt");
    }
}

// The frustum's side planes are the normals turned by the eye's axes and
// normalised with the geometry library's rounding, bit for bit.
TEST(CameraFrustum, SidePlanesAreTheGeometryRoundingBitForBit) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> any(-50.0, 50.0);
    const auto point = [&] { return Vector3d{any(random), any(random), any(random)}; };
    // The normal is taken by value because turning and normalising both work in place.
    const auto expected = [](const Camera& c, Vector3d n) {
        c.pose.current.axes.RotateVector(n);
        n.Normalize();
        return n;
    };
    for (int round = 0; round < 20; ++round) {
        Camera camera = MakeCamera();
        camera.pose.Set(LookAtPose(point(), point(), kUp));
        camera.unitWidth = float(0.5 + round * 0.15);
        camera.UpdateProjection();
        Frustum view, light;
        camera.BuildFrustum(view);
        const double w = camera.unitWidth, h = camera.unitHeight;
        // Outward normals in camera space. The left edge of the view passes through (-w/2, 0, -1),
        // and (-2, 0, w) times that point is w - w = 0, so the normal is perpendicular to the
        // plane and points away to negative x. The other three follow in the same way.
        const Vector3d sides[4] = {{-2.0, 0.0, w}, {2.0, 0.0, w}, {0.0, -2.0, h}, {0.0, 2.0, h}};
        camera.BuildFrustumForProjection(light, camera.projection);
        // In row-vector form clip x is the point times column 0 and clip w the point times column
        // 3. Inside the left edge w + x is positive, so the negated sum of the columns points
        // outward, as the normals above do; the right edge uses w - x, and column 1 serves bottom
        // and top.
        const float(&m)[4][4] = camera.projection.m;
        const Vector3d c0 = {m[0][0], m[1][0], m[2][0]}, c1 = {m[0][1], m[1][1], m[2][1]};
        const Vector3d c3 = {m[0][3], m[1][3], m[2][3]};
        const Vector3d projected[4] = {{-(c3.x + c0.x), -(c3.y + c0.y), -(c3.z + c0.z)},
                                       {-(c3.x - c0.x), -(c3.y - c0.y), -(c3.z - c0.z)},
                                       {-(c3.x + c1.x), -(c3.y + c1.y), -(c3.z + c1.z)},
                                       {-(c3.x - c1.x), -(c3.y - c1.y), -(c3.z - c1.z)}};
        // Left, right, bottom, top: the order has to match both arrays of normals, which share the
        // index below.
        const Vector3d* planes[2][4] = {{&view.left, &view.right, &view.bottom, &view.top},
                                        {&light.left, &light.right, &light.bottom, &light.top}};
        for (int i = 0; i < 4; ++i) {
            const Vector3d a = expected(camera, sides[i]), b = expected(camera, projected[i]);
            EXPECT_EQ(std::memcmp(planes[0][i], &a, sizeof a), 0) << round << " side " << i;
            EXPECT_EQ(std::memcmp(planes[1][i], &b, sizeof b), 0) << round << " side " << i;
        }
    }
}

#ifdef CAMERA_TESTS_GLM

// glm's matrices are column-major: m[i][j] is column i, row j of the
// column-vector form, which is element [i][j] of the row-vector form.
void ExpectMatchesGlm(const Matrix4f& m, const glm::mat4& g, double tolerance) {
    float expected[4][4];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) expected[i][j] = g[i][j];
    }
    ExpectMatrixNear(m, expected, tolerance);
}

// Shader layout is the column-vector form itself.
void ExpectShaderLayoutMatchesGlm(const Matrix4f& m, const glm::mat4& g, double tolerance) {
    Matrix4f rowVector;
    m.Transpose(rowVector);
    ExpectMatchesGlm(rowVector, g, tolerance);
}

glm::vec3 ToGlm(const Vector3d& v) {
    return glm::vec3(float(v.x), float(v.y), float(v.z));
}

TEST(CameraProjection, CentredPerspectiveIsGlmPerspective) {
    Camera camera = MakeCamera();
    // The height at depth 1 is 0.9, so the tangent of half the angle is 0.45 and the full angle
    // about 48.5 degrees.
    const float fovy = 2.0f * std::atan(camera.unitHeight / 2.0f);
    ExpectMatchesGlm(camera.projection,
                     glm::perspectiveRH_ZO(fovy, camera.unitWidth / camera.unitHeight,
                                           camera.nearDistance, camera.farDistance),
                     1e-6);
}

TEST(CameraProjection, SubViewsAreGlmOffCentreFrusta) {
    for (const FloatRect& v : kViewRects) {
        SCOPED_TRACE(testing::Message() << v.x0 << " " << v.y0 << " " << v.x1 << " " << v.y1);
        const Camera camera = MakeCamera(v);
        // Extents at depth 1 shrink to the near plane by the factor n. For the right half, left is
        // 0.5 * 0.0 * 1.6 = 0 and right is 0.5 * 0.5 * 1.6 = 0.4.
        const float n = camera.nearDistance, uw = camera.unitWidth, uh = camera.unitHeight;
        // viewRect runs top-down; the frustum's bottom and top are camera y.
        ExpectMatchesGlm(camera.projection,
                         glm::frustumRH_ZO(n * (v.x0 - 0.5f) * uw, n * (v.x1 - 0.5f) * uw,
                                           n * (0.5f - v.y1) * uh, n * (0.5f - v.y0) * uh, n,
                                           camera.farDistance),
                         1e-5);
        // Parallel rays keep the extents of depth 1 at all depths, so here they are not multiplied
        // by the near distance.
        const Camera ortho = MakeCamera(v, true);
        ExpectMatchesGlm(ortho.projection,
                         glm::orthoRH_ZO((v.x0 - 0.5f) * uw, (v.x1 - 0.5f) * uw, (0.5f - v.y1) * uh,
                                         (0.5f - v.y0) * uh, n, ortho.farDistance),
                         1e-5);
    }
}

TEST(CameraProjection, RightHalfHasUnitOffset) {
    Camera camera = MakeCamera({0.5f, 0.0f, 1.0f, 1.0f});
    // With left at 0 the offset (right + left) / (right - left) is 0.4 / 0.4 = 1. Vertically the
    // view stays symmetric, which gives 0.
    EXPECT_FLOAT_EQ(camera.projection.m[2][0], 1.0f);
    EXPECT_FLOAT_EQ(camera.projection.m[2][1], 0.0f);
}

TEST(CameraMatrices, ViewAndProductsMatchGlmLookAt) {
    Camera camera = MakeCamera();
    Matrix4f view;
    // The view matrix is the inverse of the camera's pose, since it takes world points into camera
    // space.
    camera.pose.inverse.StoreMatrix4f(view);
    const glm::mat4 glmView = glm::lookAtRH(ToGlm(kEye), ToGlm(kTarget), ToGlm(kUp));
    ExpectMatchesGlm(view, glmView, 1e-6);

    const float fovy = 2.0f * std::atan(camera.unitHeight / 2.0f);
    const glm::mat4 glmProjection = glm::perspectiveRH_ZO(
        fovy, camera.unitWidth / camera.unitHeight, camera.nearDistance, camera.farDistance);
    ExpectShaderLayoutMatchesGlm(camera.viewProjection, glmProjection * glmView, 1e-5);

    // An object transform: rotation about y by 0.5 rad, scaled, moved.
    glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(-3.0f, 0.5f, 7.0f));
    // Each glm call multiplies on the right, so a point is scaled first, then turned, then moved.
    model = glm::rotate(model, 0.5f, glm::vec3(0.0f, 1.0f, 0.0f));
    model = glm::scale(model, glm::vec3(2.0f));
    Transform34f object;
    // The columns of the glm matrix are the object's axes, and the scale of 2 stays in their
    // lengths. The last column is the translation.
    object.axes.axisX = {model[0][0], model[0][1], model[0][2]};
    object.axes.axisY = {model[1][0], model[1][1], model[1][2]};
    object.axes.axisZ = {model[2][0], model[2][1], model[2][2]};
    object.translation = {model[3][0], model[3][1], model[3][2]};
    const glm::mat4 glmAll = glmProjection * glmView * model;

    camera.world.FromFloat(object);
    camera.UpdateMatrices();
    ExpectShaderLayoutMatchesGlm(camera.worldViewProjection, glmAll, 1e-5);
    ExpectShaderLayoutMatchesGlm(camera.worldMatrix, model, 1e-6);
    EXPECT_EQ(camera.eyePosition.x, 1.0f);
    EXPECT_EQ(camera.eyePosition.z, 3.0f);
    EXPECT_EQ(camera.eyePosition.w, 0.0f);

    Camera other = MakeCamera();
    // The same object given through SetWorldTransform has to bring the products up to date without
    // a call of UpdateMatrices.
    other.SetWorldTransform(&object);
    ExpectShaderLayoutMatchesGlm(other.worldViewProjection, glmAll, 1e-5);
    ExpectShaderLayoutMatchesGlm(other.worldMatrix, model, 1e-6);
    // Null stands for no object transform: the world becomes identity and the combined matrix
    // equals the view-projection exactly.
    other.SetWorldTransform(nullptr);
    ExpectMatrixNear(other.worldViewProjection, camera.viewProjection.m, 0.0);
    ExpectShaderLayoutMatchesGlm(other.worldMatrix, glm::mat4(1.0f), 0.0);
}

TEST(CameraMatrices, ScreenProjectionIsHalfPixelShiftedGlmOrtho) {
    Camera camera = MakeCamera();
    camera.BuildScreenProjection();
    const float w = 640.0f, h = 360.0f;
    // The bounds move by half a pixel, so the point (0.5, 0.5) lands exactly on the clip corner
    // (-1, 1). Bottom is larger than top because screen y runs down.
    const glm::mat4 ortho = glm::orthoRH_ZO(0.5f, w + 0.5f, h + 0.5f, 0.5f, -1.0f, 1.0f);
    Matrix4f rowVector;
    camera.screenProjection.Transpose(rowVector);
    for (const auto& [px, py] : {std::pair{0.0f, 0.0f}, {0.5f, 0.5f}, {639.5f, 100.0f}}) {
        Vector3f clip;
        rowVector.ProjectPoint({px, py, 0.0}, 1.0, clip);
        const glm::vec4 expected = ortho * glm::vec4(px, py, 0.0f, 1.0f);
        EXPECT_NEAR(clip.x, expected.x, 1e-6);
        EXPECT_NEAR(clip.y, expected.y, 1e-6);
    }
}

#endif  // CAMERA_TESTS_GLM

// A turned screen turns the picture, and the half-pixel shift still moves
// every pixel half a pixel of the render target left and up: the target is
// as wide as the screen rectangle is high when turned by a quarter.
TEST(CameraMatrices, TurnedScreenProjectionShiftsByHalfATargetPixel) {
    Camera camera = MakeCamera();
    const double w = 640.0, h = 360.0;
    for (int index = 0; index < 4; ++index) {
        camera.SetScreenRotation(index);
        camera.BuildScreenProjection();
        Matrix4f rowVector;
        camera.screenProjection.Transpose(rowVector);
        const double c = camera.rotationCos, s = camera.rotationSin;
        // At a quarter turn the cosine is 0 and the sine 1 or -1, so the target is 360 wide and
        // 640 high.
        const double targetWidth = std::fabs(c) * w + std::fabs(s) * h;
        const double targetHeight = std::fabs(c) * h + std::fabs(s) * w;
        for (const auto& [px, py] : {std::pair{0.0, 0.0}, {0.5, 0.5}, {639.5, 100.0}}) {
            const double x = 2.0 * px / w - 1.0, y = 1.0 - 2.0 * py / h;
            Vector3f clip;
            rowVector.ProjectPoint({px, py, 0.0}, 1.0, clip);
            // The shift comes after the turn, in the axes of the target. Clip space is 2 units
            // wide, so half a pixel is 1 / targetWidth; up is positive, hence the plus sign for y.
            EXPECT_NEAR(clip.x, c * x - s * y - 1.0 / targetWidth, 1e-6) << index;
            EXPECT_NEAR(clip.y, s * x + c * y + 1.0 / targetHeight, 1e-6) << index;
        }
    }
}

TEST(CameraProjection, ScreenRotationTableWraps) {
    Camera camera;
    const float expected[4][2] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
    for (int index = -4; index < 8; ++index) {
        camera.SetScreenRotation(index);
        // The remainder of a negative number is negative in C++: -1 % 4 is -1, and adding 4 makes
        // it 3, so index -1 has to equal a turn by three quarters.
        const int k = ((index % 4) + 4) % 4;
        EXPECT_EQ(camera.rotationCos, expected[k][0]) << index;
        EXPECT_EQ(camera.rotationSin, expected[k][1]) << index;
    }
}

TEST(CameraProjection, RotationTurnsTheProjectedPicture) {
    Camera camera = MakeCamera();
    // With equal width and height a quarter turn is a plain rotation of the normalised
    // coordinates, with no aspect factor between x and y.
    camera.unitWidth = camera.unitHeight = 1.0f;
    camera.UpdateProjection();
    const Vector3d p = CameraPoint(camera, 0.2, 0.1, -2.0);
    Vector3f upright;
    camera.WorldToScreen(p, upright);
    for (int index = 0; index < 4; ++index) {
        // Each turn starts from a copy of the upright camera. The point shows upright at (0.2,
        // 0.1); index 1, with cosine 0 and sine -1, has to move it to (0.1, -0.2) and leave the
        // depth alone.
        Camera turned = camera;
        turned.SetScreenRotation(index);
        turned.UpdateProjection();
        Vector3f q;
        turned.WorldToScreen(p, q);
        const float c = turned.rotationCos, s = turned.rotationSin;
        EXPECT_NEAR(q.x, c * upright.x - s * upright.y, 1e-6) << index;
        EXPECT_NEAR(q.y, s * upright.x + c * upright.y, 1e-6) << index;
        EXPECT_FLOAT_EQ(q.z, upright.z);
    }
}

TEST(CameraProjection, DepthRunsFromNearToFar) {
    for (bool ortho : {false, true}) {
        const Camera camera = MakeCamera({0.0f, 0.0f, 1.0f, 1.0f}, ortho);
        Vector3f nearPoint, farPoint;
        // The near distance of 0.5 has to map to depth 0 and the far distance of 200 to depth 1,
        // for both kinds of projection.
        camera.WorldToScreen(CameraPoint(camera, 0.0, 0.0, -0.5), nearPoint);
        camera.WorldToScreen(CameraPoint(camera, 0.0, 0.0, -200.0), farPoint);
        EXPECT_NEAR(nearPoint.z, 0.0f, 1e-5);
        EXPECT_NEAR(farPoint.z, 1.0f, 1e-5);
    }
    // The depth of a view z is the one the projection gives, also where it
    // runs linearly in depth (orthographic, and a matrix set without the flag).
    for (bool ortho : {false, true}) {
        const Camera camera = MakeCamera({0.0f, 0.0f, 1.0f, 1.0f}, ortho);
        Camera byMatrix;
        // Nothing but the matrix is handed over, so equal results require ViewZToDepth to work
        // from the projection rather than from the camera's other fields.
        byMatrix.projection = camera.projection;
        for (float z : {-0.5f, -1.0f, -17.0f, -200.0f}) {
            Vector3f p;
            camera.WorldToScreen(CameraPoint(camera, 0.3, -0.1, z), p);
            EXPECT_NEAR(camera.ViewZToDepth(z), p.z, 1e-5) << z << " ortho " << ortho;
            EXPECT_EQ(byMatrix.ViewZToDepth(z), camera.ViewZToDepth(z)) << z << " ortho " << ortho;
        }
    }
}

// The pixel a point lands on, found two ways: from the projection matrix and
// from the direct mapping.
TEST(CameraProjection, ProjectToScreenAgreesWithTheProjectionMatrix) {
    for (bool ortho : {false, true}) {
        for (const FloatRect& v : kViewRects) {
            const Camera camera = MakeCamera(v, ortho);
            const FloatRect& s = camera.screenRect;
            for (const Vector3d& c :
                 {Vector3d{0.0, 0.0, -5.0}, Vector3d{0.4, -0.2, -2.0}, Vector3d{-3.0, 1.0, -9.0}}) {
                const Vector3d p = CameraPoint(camera, c.x, c.y, c.z);
                Vector3f ndc;
                camera.WorldToScreen(p, ndc);
                const FloatPoint pixel = camera.ProjectToScreen(p);
                // Normalised -1 to 1 spreads over the screen rectangle, with y turned over. Points
                // outside the view are not clamped: in the right half view the point (-3, 1, -9)
                // has a normalised x of about -1.83 and lands near pixel x = -256.7.
                EXPECT_NEAR(pixel.x, s.x0 + (ndc.x + 1.0f) / 2.0f * s.Width(), 2e-3);
                EXPECT_NEAR(pixel.y, s.y0 + (1.0f - ndc.y) / 2.0f * s.Height(), 2e-3);
            }
        }
    }
}

// A point on a pixel's screen ray projects back onto that pixel, also in
// sub-views off the vertical centre. An orthographic view's rays are
// parallel, each starting from its pixel on the eye's plane.
TEST(CameraRays, ScreenRayRoundTrips) {
    for (bool ortho : {false, true}) {
        for (const FloatRect& v : kViewRects) {
            SCOPED_TRACE(testing::Message() << v.x0 << " " << v.y0 << " " << v.x1 << " " << v.y1
                                            << " ortho " << ortho);
            const Camera camera = MakeCamera(v, ortho);
            for (const FloatPoint& pixel :
                 {FloatPoint{10.0f, 20.0f}, FloatPoint{330.0f, 200.0f}, FloatPoint{600.5f, 33.25f},
                  FloatPoint{649.0f, 379.0f}}) {
                Vector3d origin, direction;
                camera.ScreenRay(pixel, origin, direction);
                EXPECT_NEAR(camera.ViewDepth(origin), 0.0f, 1e-6);
                if (!ortho) {
                    // In perspective all rays start at the eye; orthographic origins differ from
                    // pixel to pixel.
                    EXPECT_EQ(origin.x, kEye.x);
                }
                for (double depth : {1.0, 7.0, 50.0}) {
                    // The direction advances one unit of depth and is not of unit length, so seven
                    // times the direction reaches depth 7 through whichever pixel the ray runs.
                    Vector3d p = direction;
                    p.Scale(depth).Add(origin);
                    const FloatPoint back = camera.ProjectToScreen(p);
                    EXPECT_NEAR(back.x, pixel.x, 2e-3) << depth;
                    EXPECT_NEAR(back.y, pixel.y, 2e-3) << depth;
                    EXPECT_NEAR(camera.ViewDepth(p), depth, 1e-4 * depth);
                }
            }
        }
    }
}

TEST(CameraRays, DirectionsThroughTheViewCentre) {
    const Camera camera = MakeCamera();
    Vector3d origin, mid, high;
    // Height 0.5 is the middle of the screen, so this ray has to agree with the direction for a
    // zero offset from the centre.
    camera.ScreenRayAtHeight(0.5f, origin, mid);
    camera.ScreenRayAtHeight(0.25f, origin, high);
    Vector3d ahead = camera.ScreenToWorldDirection({0.0f, 0.0f});
    for (const Vector3d* d : {&mid, &ahead}) {
        Vector3d expected = camera.pose.base.axes.axisZ;
        expected.Negate();
        EXPECT_NEAR(d->x, expected.x, 1e-6);
        EXPECT_NEAR(d->y, expected.y, 1e-6);
        EXPECT_NEAR(d->z, expected.z, 1e-6);
    }
    // Height 0.25 meets the top edge of the full view.
    const Vector3d p = CameraPoint(camera, 0.0, camera.unitHeight / 2.0, -1.0);
    // The difference is not normalised: p lies at depth 1, which is the scale the ray directions
    // have.
    Vector3d expected;
    p.Subtract(origin, expected);
    EXPECT_NEAR(high.x, expected.x, 1e-6);
    EXPECT_NEAR(high.y, expected.y, 1e-6);
    EXPECT_NEAR(high.z, expected.z, 1e-6);
    // Offsets from the centre are multiplied by the unit sizes: 0.5 * 1.6 = 0.8 and -0.25 * 0.9 =
    // -0.225. The result stays in camera space, at z = -1.
    const Vector3d view = camera.ScreenToViewDirection({0.5f, -0.25f});
    EXPECT_FLOAT_EQ(float(view.x), 0.8f);
    EXPECT_FLOAT_EQ(float(view.y), -0.225f);
    EXPECT_EQ(view.z, -1.0);
}

TEST(CameraCubeFaces, FacesLookAlongTheBaseAxes) {
    Camera camera = MakeCamera();
    const Basis3d& b = camera.pose.base.axes;
    // The view direction (-Z of the face) of each face in base axes.
    const Vector3d looks[6] = {{0, 0, -1}, {1, 0, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 1, 0}};
    for (int face = 0; face < 6; ++face) {
        camera.SetCubeFace(face);
        const Transform3d& c = camera.pose.current;
        // A mirrored face could look the right way and still fail here.
        EXPECT_TRUE(c.IsRightHanded()) << face;
        Vector3d expected;
        b.MultiplyVector(looks[face], expected);
        EXPECT_NEAR(-c.axes.axisZ.x, expected.x, 1e-12) << face;
        EXPECT_NEAR(-c.axes.axisZ.y, expected.y, 1e-12) << face;
        EXPECT_NEAR(-c.axes.axisZ.z, expected.z, 1e-12) << face;
        EXPECT_EQ(c.translation.x, kEye.x);
        // inverse undoes current.
        Transform3d round = c;
        // Applying the inverse to the pose it belongs to has to leave the identity.
        camera.pose.inverse.ApplyTo(round);
        EXPECT_NEAR(round.axes.axisX.x, 1.0, 1e-6);
        EXPECT_NEAR(round.axes.axisY.y, 1.0, 1e-6);
        EXPECT_NEAR(round.axes.axisZ.z, 1.0, 1e-6);
        EXPECT_NEAR(round.translation.x, 0.0, 1e-6);
        // The base pose stays put.
        EXPECT_EQ(camera.pose.base.axes.axisZ.x, b.axisZ.x);
    }
    // An index outside 0 to 5 is ignored, and the pose keeps the last face set, face 5.
    const Transform3d last = camera.pose.current;
    for (int index : {-1, 6}) {
        camera.SetCubeFace(index);
        EXPECT_EQ(camera.pose.current.axes.axisZ.y, last.axes.axisZ.y) << index;
    }
}

TEST(CameraMeasures, RayPlaneDistance) {
    const Camera camera = MakeCamera();
    Vector3d origin, direction;
    // This pixel is the centre of the screen rectangle: 10 + 640 / 2 and 20 + 360 / 2.
    camera.ScreenRay({330.0f, 200.0f}, origin, direction);
    // 0.75 to the side of the ray at depth 10.
    Vector3d onRay = direction;
    onRay.Scale(10.0).Add(origin);
    Vector3d side = camera.pose.base.axes.axisX;
    side.Scale(0.75).Add(onRay);
    // One measure takes a finished ray and the other a pixel from which the ray follows, and both
    // must give the same distance.
    EXPECT_NEAR(camera.RayPlaneDistance(origin, direction, side), 0.75f, 1e-5);
    EXPECT_NEAR(camera.RayPointDistance({330.0f, 200.0f}, side), 0.75f, 1e-5);
    // Points behind the eye or nearer than depth 1 have no distance. The near distance of this
    // camera is 0.5, so 0.5 and 0.999 show that the limit is not the near plane.
    for (double depth : {-5.0, 0.0, 0.5, 0.999}) {
        EXPECT_EQ(camera.RayPlaneDistance(origin, direction, CameraPoint(camera, 0, 0, -depth)),
                  render::kNoScreenDistance)
            << depth;
    }
}

// The pixel measures count horizontal pixels, so these views keep pixels
// square (the sub-view as wide as it is high, relative to the full view).
TEST(CameraMeasures, PixelDistancesMatchProjectedPixels) {
    for (const FloatRect& v : kViewRects) {
        // The right half, for example, stretches half the width over all 640 pixels while the
        // height keeps its scale, so one measure in horizontal pixels would not fit both
        // directions.
        if (v.Width() != v.Height()) continue;
        const Camera camera = MakeCamera(v);
        const Vector3d p = CameraPoint(camera, 0.3, -0.2, -4.0);
        const FloatPoint at = camera.ProjectToScreen(p);
        for (const FloatPoint& q :
             {FloatPoint{at.x + 3.0f, at.y - 4.0f}, at, FloatPoint{100.0f, 300.0f}}) {
            // The first pixel is 3 across and 4 up from the projected point, so 5 pixels are
            // expected; the second is the point's own pixel and gives 0.
            const float expected = std::hypot(at.x - q.x, at.y - q.y);
            EXPECT_NEAR(camera.PixelDistanceToPoint(q, p), expected, 1e-3);
        }
        EXPECT_EQ(camera.PixelDistanceToPoint(at, CameraPoint(camera, 0, 0, -0.05)),
                  render::kNoScreenDistance);

        // A line through p: zero pixels from p's pixel, closest at p.
        const Vector3d along = {0.3, 0.8, -0.5};
        Vector3d start = along;
        // The line starts 2.5 steps before p. The closest place is counted in multiples of the
        // direction, whose length is about 0.99, so a result measured in world units would be
        // about 2.475 and fail.
        start.Scale(-2.5).Add(p);
        EXPECT_NEAR(camera.RayLineClosest(at, start, along), 2.5f, 1e-3);
        EXPECT_NEAR(camera.PixelDistanceToLine(at, start, along), 0.0f, 1e-2);
    }
}

TEST(CameraMeasures, SizesOnScreen) {
    const Camera camera = MakeCamera();
    const Vector3d a = CameraPoint(camera, 0.0, 0.0, -10.0);
    // 1 unit at depth 10 across a view 1.6 units wide at depth 1 and 640
    // pixels wide.
    const float pixels = 1.0f / 10.0f / 1.6f * 640.0f;
    // At depth 10 the view is 16 units wide, so one unit covers 1/16 of it, which is 40 of the 640
    // pixels.
    EXPECT_NEAR(camera.ProjectedSize(a, 1.0f), 1.0f / 16.0f, 1e-6);
    EXPECT_NEAR(camera.ScreenScale(a, 1.0f), pixels, 1e-3);
    EXPECT_NEAR(camera.PerpendicularScreenSize(a, CameraPoint(camera, 1.0, 0.0, -10.0)), pixels,
                1e-3);
    // The second point lies straight behind the first on the view axis, so nothing of the distance
    // between them is across the view.
    EXPECT_NEAR(camera.PerpendicularScreenSize(a, CameraPoint(camera, 0.0, 0.0, -30.0)), 0.0f,
                1e-4);
    const FloatPoint left = camera.ProjectToScreen(a);
    const FloatPoint right = camera.ProjectToScreen(CameraPoint(camera, 1.0, 0.0, -10.0));
    EXPECT_NEAR(right.x - left.x, pixels, 1e-3);
    // Half the screen drawn by a half-wide sub-view doubles the scale.
    const Camera half = MakeCamera({0.0f, 0.0f, 0.5f, 1.0f});
    EXPECT_NEAR(half.ScreenScale(a, 1.0f), 2.0f * pixels, 1e-3);

    Vector3d axis = camera.pose.base.axes.axisY;
    // The centre ray passes the vertical axis 3 units to the side. The point's height of 0.5 runs
    // along the axis and does not count, and the sign is dropped because it is not part of this
    // check.
    EXPECT_NEAR(std::fabs(camera.RayAxisPlaneDistance({330.0f, 200.0f},
                                                      CameraPoint(camera, 3.0, 0.5, -10.0), axis)),
                3.0f, 1e-4);
}

// In an orthographic view sizes on screen do not depend on depth: the
// measures agree with the pixels the points project to.
TEST(CameraMeasures, OrthographicSizesIgnoreDepth) {
    for (const FloatRect& v : kViewRects) {
        if (v.Width() != v.Height()) continue;
        SCOPED_TRACE(testing::Message() << v.x0 << " " << v.y0 << " " << v.x1 << " " << v.y1);
        const Camera camera = MakeCamera(v, true);
        for (double depth : {2.0, 10.0, 60.0}) {
            const Vector3d a = CameraPoint(camera, 0.3, 0.2, -depth);
            // Half a unit to the right is 0.5 / 1.6 * 640 = 200 pixels in the full view and 400 in
            // the half-sized ones, at each of the three depths.
            const Vector3d b = CameraPoint(camera, 0.8, 0.2, -depth);
            const FloatPoint pa = camera.ProjectToScreen(a);
            const FloatPoint pb = camera.ProjectToScreen(b);
            const float pixels = pb.x - pa.x;
            EXPECT_NEAR(camera.ScreenScale(a, 0.5f), pixels, 1e-3) << depth;
            EXPECT_NEAR(camera.PerpendicularScreenSize(a, b), pixels, 1e-3) << depth;
            // Along the view axis nothing moves on screen.
            EXPECT_NEAR(
                camera.PerpendicularScreenSize(a, CameraPoint(camera, 0.3, 0.2, -2 * depth)), 0.0f,
                1e-3)
                << depth;
            for (const FloatPoint& q : {FloatPoint{pa.x + 3.0f, pa.y - 4.0f}, pb}) {
                EXPECT_NEAR(camera.PixelDistanceToPoint(q, a), std::hypot(pa.x - q.x, pa.y - q.y),
                            1e-3)
                    << depth;
            }
        }
    }
}

TEST(CameraDevice, AppliesTransforms) {
    render_test::RecordingDevice device;
    Camera camera = MakeCamera();
    // No update follows these changes, so ApplyTransforms has to refresh the products itself.
    camera.world.SetScaledIdentity(2.0);
    camera.world.translation = {1.0, 0.0, 0.0};
    camera.ApplyTransforms(device);
    using platform::gpu::TransformState;
    Matrix4f m;
    // The device receives the row-vector form, while worldMatrix keeps the transposed shader
    // layout, with the translation in the last column.
    camera.world.StoreMatrix4f(m);
    ExpectMatrixNear(m, device.transforms[TransformState::World].m, 0.0);
    camera.pose.inverse.StoreMatrix4f(m);
    ExpectMatrixNear(m, device.transforms[TransformState::View].m, 0.0);
    ExpectMatrixNear(camera.projection, device.transforms[TransformState::Projection].m, 0.0);
    EXPECT_EQ(camera.worldMatrix.m[0][3], 1.0f);  // UpdateMatrices ran

    camera.ApplyScreenTransforms(device);
    Matrix4f identity;
    identity.SetIdentity();
    ExpectMatrixNear(identity, device.transforms[TransformState::World].m, 0.0);
    ExpectMatrixNear(identity, device.transforms[TransformState::View].m, 0.0);
    // The screen projection is kept in shader layout and has to be turned back for the device.
    // World and view are identity, so vertices given in pixels go straight through it.
    camera.screenProjection.Transpose(m);
    ExpectMatrixNear(m, device.transforms[TransformState::Projection].m, 0.0);
}

TEST(CameraRects, UnitTransformInvertsTheRectangle) {
    const FloatRect r = {0.25f, 0.5f, 0.75f, 1.0f};
    // The result is itself a rectangle, to be used with MapPointIntoRect. For x it runs from -0.5
    // to 1.5, so 0.25 maps to -0.5 + 0.25 * 2 = 0 and 0.75 to 1.
    const FloatRect u = RectToUnitTransform(r);
    const FloatPoint a = MapPointIntoRect({0.25f, 0.5f}, u);
    const FloatPoint b = MapPointIntoRect({0.75f, 1.0f}, u);
    EXPECT_FLOAT_EQ(a.x, 0.0f);
    EXPECT_FLOAT_EQ(a.y, 0.0f);
    EXPECT_FLOAT_EQ(b.x, 1.0f);
    EXPECT_FLOAT_EQ(b.y, 1.0f);
    // Corners are scaled by the target's size and moved by its corner: 10 + 0.5 * 20 = 20 and 20 +
    // 0.5 * 40 = 40.
    const FloatRect mapped = MapRectIntoRect({0.0f, 0.0f, 0.5f, 0.5f}, {10, 20, 30, 60});
    EXPECT_EQ(mapped.x0, 10.0f);
    EXPECT_EQ(mapped.y0, 20.0f);
    EXPECT_EQ(mapped.x1, 20.0f);
    EXPECT_EQ(mapped.y1, 40.0f);
}

}  // namespace
