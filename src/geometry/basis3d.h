// Three-by-three matrices stored as three axis vectors: `Basis3d` in doubles,
// `Matrix3f` in floats. A vector v maps to v.x X + v.y Y + v.z Z, so in
// column-vector notation the axes are the columns, and in the renderer's
// row-vector notation they are the rows.
#pragma once

#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"

namespace geometry {

struct Basis3d {
    Vector3d axisX, axisY, axisZ;

    // In place; the new x and y pass through a float, z keeps double precision.
    void RotateVector(Vector3d& v) const {
        const double rx = RoundToFloat(v.x * axisX.x + v.y * axisY.x + v.z * axisZ.x);
        const double ry = RoundToFloat(v.x * axisX.y + v.y * axisY.y + v.z * axisZ.y);
        const double rz = v.x * axisX.z + v.y * axisY.z + v.z * axisZ.z;
        v.Set(rx, ry, rz);
    }
    void MultiplyVector(const Vector3d& v, Vector3d& out) const {
        out = {v.x * axisX.x + v.y * axisY.x + v.z * axisZ.x,
               v.x * axisX.y + v.y * axisY.y + v.z * axisZ.y,
               v.x * axisX.z + v.y * axisY.z + v.z * axisZ.z};
    }
    // out = this applied to each axis of r (the product this x r); out may
    // be r or this.
    void MultiplyBasis(const Basis3d& r, Basis3d& out) const {
        Basis3d result;
        MultiplyVector(r.axisX, result.axisX);
        MultiplyVector(r.axisY, result.axisY);
        MultiplyVector(r.axisZ, result.axisZ);
        out = result;
    }

    // Right-handed rotation by angle (radians) about a unit axis; the axis is
    // not normalised here.
    void SetAxisAngle(double angle, double x, double y, double z);
    void SetAxisAngleVector(double angle, const Vector3d& axis) {
        SetAxisAngle(angle, axis.x, axis.y, axis.z);
    }
    // v times the identity; 0 clears all nine elements.
    void SetScaledIdentity(double v) {
        axisX = {v, 0.0, 0.0};
        axisY = {0.0, v, 0.0};
        axisZ = {0.0, 0.0, v};
    }
    // Inverse of the matrix whose axes are x, y and z; a singular one gives
    // non-finite elements. The arguments may be this basis's own axes.
    void SetInverseOfAxes(const Vector3d& x, const Vector3d& y, const Vector3d& z);
};

struct Matrix3f {
    Vector3f axisX, axisY, axisZ;

    void SetScaledIdentity(float v) {
        axisX = {v, 0.0f, 0.0f};
        axisY = {0.0f, v, 0.0f};
        axisZ = {0.0f, 0.0f, v};
    }
};

namespace Matrix3 {
// `Basis3d::SetAxisAngle` with float angle and axis, written as floats.
void FromAxisAngle(Matrix3f& out, float angle, float x, float y, float z);
}  // namespace Matrix3

}  // namespace geometry
