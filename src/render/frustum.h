// The view volume of a camera as planes through its eye, tested in double
// precision against spheres and point sets.
//
// Every normal points out of the volume. For a point p, d = p - eye; a plane
// rejects a sphere of radius r when n.d > r (side planes, and the near plane
// through the eye) or when n.d > r - nearDistance (the near plane at its
// distance). A sphere touching a plane (n.d = r) is kept.
#pragma once

#include <cstdint>

#include "geometry/vector3.h"
#include "render/render_namespace.h"

namespace render {

struct Frustum {
    Vector3d eye = {0.0, 0.0, 0.0};
    Vector3d near = {0.0, 0.0, 1.0};  // the camera's +Z axis: backwards
    Vector3d left = {0.0, 0.0, 0.0};
    Vector3d right = {0.0, 0.0, 0.0};
    Vector3d bottom = {0.0, 0.0, 0.0};
    Vector3d top = {0.0, 0.0, 0.0};
    // Set by the owner; the camera's builders leave both alone.
    float nearDistance = 0.0f;
    float farDistance = 0.0f;
    uint8_t enabled = 0;  // 0: every test answers "visible"

    // Each test answers true for "visible" (or, for TestSphereInside, "wholly
    // inside"). The list forms also test the frusta they are given, measuring
    // d from this frustum's eye: they are sub-volumes seen from the same eye.
    bool TestSphere(const Vector3d& centre, double radius) const;
    bool TestSphereInFrusta(const Frustum* others, int32_t otherCount, const Vector3d& centre,
                            double radius) const;
    // Some point must pass every plane, n.d < threshold, with d and each dot
    // product rounded to float. An empty point list is rejected.
    bool TestPoints(const Vector3f* points, int32_t count, float threshold) const;
    // As TestPoints with the near plane at nearDistance, then the same for
    // every frustum of the list (each with its own nearDistance).
    bool TestPolygon(const Frustum* others, int32_t otherCount, const Vector3f* points,
                     int32_t count, float threshold) const;
    // Only the near plane: in front of the eye and no farther than range.
    bool TestSphereRange(const Vector3d& centre, double radius, double range) const;
    // A horizontal test that ignores y: near, far, left and right planes.
    bool TestCircle(const Vector3d& centre, double radius) const;
    bool TestSphereFar(const Vector3d& centre, double radius) const;
    bool TestSphereInside(const Vector3d& centre, double radius) const;
};

}  // namespace render
