// ODE as the outside reference for ray and distance tests against capsules.
#pragma once

#include <ode/ode.h>

#include <cmath>

#include "geometry/vector3.h"

namespace test_support {

// ODE's answer for a unit ray against the capsule between a and b: the
// distance to the first contact, or -1 for none.
inline double OdeRayCapsule(const geometry::Vector3d& origin, const geometry::Vector3d& unit,
                            const geometry::Vector3d& a, const geometry::Vector3d& b, double r) {
    geometry::Vector3d s = b;
    s.Subtract(a);
    const double length = std::sqrt(s.LengthSquared());
    dGeomID capsule = dCreateCapsule(nullptr, r, length);
    dGeomSetPosition(capsule, (a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2);
    if (length > 0) {
        dMatrix3 rotation;
        dRFromZAxis(rotation, s.x, s.y, s.z);
        dGeomSetRotation(capsule, rotation);
    }
    dGeomID ray = dCreateRay(nullptr, 1e6);
    dGeomRaySet(ray, origin.x, origin.y, origin.z, unit.x, unit.y, unit.z);
    dContactGeom contact;
    const int n = dCollide(ray, capsule, 1, &contact, sizeof(contact));
    dGeomDestroy(ray);
    dGeomDestroy(capsule);
    return n > 0 ? contact.depth : -1.0;
}

// The distance from p to the segment between a and b.
inline double SegmentDistance(const geometry::Vector3d& p, const geometry::Vector3d& a,
                              const geometry::Vector3d& b) {
    geometry::Vector3d s = b, q = p;
    s.Subtract(a);
    q.Subtract(a);
    const double ss = s.LengthSquared();
    double u = ss > 0 ? q.Dot(s) / ss : 0.0;
    u = u < 0 ? 0 : (u > 1 ? 1 : u);
    const geometry::Vector3d c = {a.x + u * s.x - p.x, a.y + u * s.y - p.y, a.z + u * s.z - p.z};
    return std::sqrt(c.LengthSquared());
}

}  // namespace test_support
