/*
 * Turns a spot light into a camera pose and a square projection, so that the camera's own frustum
 * code can test the points.
 */
#include "render/spot_frustum.h"

#include <cmath>
#include <numbers>

#include "render/camera.h"

namespace render {

bool SpotFrustumContains(const SceneLight& light, const Vector3f* points, int32_t count) {
    Vector3d z;
    z.SetFromFloat(light.direction);
    // A direction that is not unit would skew the side planes.
    z.Scale(-1.0 / std::sqrt(z.LengthSquared()));
    // The helper axis is never parallel to z, so the cross product cannot vanish. A light pointing
    // straight down has x and z both 0 and takes the Z axis.
    const Vector3d h =
        std::fabs(z.x) < std::fabs(z.z) ? Vector3d{1.0, 0.0, 0.0} : Vector3d{0.0, 0.0, 1.0};
    Vector3d y;
    y.SetCross(z, h);
    y.Scale(1.0 / std::sqrt(y.LengthSquared()));
    if (y.y < 0.0) y.Negate();
    Vector3d x;
    x.SetCross(y, z);
    x.Scale(1.0 / std::sqrt(x.LengthSquared()));

    Transform3d pose;
    pose.axes = {x, y, z};
    pose.translation.SetFromFloat(light.position);
    Camera camera;
    camera.pose.Set(pose);

    // A cone angle of 90 gives f = 1 / tan(45 degrees) = 1, and a narrower cone gives a larger f.
    // The depth terms below map distance d to (d - 1) / d, which stays under 1, so there is no
    // finite far distance.
    const double f = 1.0 / std::tan(double(light.coneAngle) * std::numbers::pi / 180.0 / 2.0);
    Matrix4f projection;
    projection.SetIdentity();
    projection.m[0][0] = RoundToFloat(f);
    projection.m[1][1] = RoundToFloat(f);
    projection.m[2][2] = -1.0f;
    projection.m[2][3] = -1.0f;
    projection.m[3][2] = -1.0f;
    projection.m[3][3] = 0.0f;
    Frustum frustum;
    camera.BuildFrustumForProjection(frustum, projection);
    return frustum.TestPoints(points, count, 0.0f);
}

}  // namespace render
