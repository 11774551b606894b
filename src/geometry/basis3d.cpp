/*
 * Builds rotations from an axis and an angle, by one formula in doubles and again with its steps
 * rounded to floats, and inverts a matrix given by its axes through cross products.
 */
#include "geometry/basis3d.h"

#include <cmath>

namespace geometry {

void Basis3d::SetAxisAngle(double angle, double x, double y, double z) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double t = 1.0 - c;
    axisX = {x * x * t + c, x * y * t + s * z, x * z * t - s * y};
    axisY = {x * y * t - s * z, y * y * t + c, y * z * t + s * x};
    axisZ = {x * z * t + s * y, y * z * t - s * x, z * z * t + c};
}

void Basis3d::SetInverseOfAxes(const Vector3d& x, const Vector3d& y, const Vector3d& z) {
    Vector3d yz, zx, xy;
    yz.SetCross(y, z);
    zx.SetCross(z, x);
    xy.SetCross(x, y);
    // Three separate triple products, each reciprocal rounded before use.
    const double k1 = RoundToFloat(1.0 / x.Dot(yz));
    const double k2 = RoundToFloat(1.0 / y.Dot(zx));
    const double k3 = RoundToFloat(1.0 / z.Dot(xy));
    // All crosses and reciprocals are finished before an axis is written, which is what lets the
    // arguments be this basis's own axes. Axes (2,0,0), (0,4,0), (0,0,8) give yz = (32,0,0), k1 =
    // 1/64 and axisX.x = 0.5.
    axisX = {yz.x * k1, zx.x * k2, xy.x * k3};
    axisY = {yz.y * k1, zx.y * k2, xy.y * k3};
    axisZ = {yz.z * k1, zx.z * k2, xy.z * k3};
}

namespace Matrix3 {

void FromAxisAngle(Matrix3f& out, float angle, float ax, float ay, float az) {
    const double x = ax, y = ay, z = az;
    // c, s and t become floats before the products, so the result can differ in its last bits from
    // SetAxisAngle rounded at the end.
    const double c = RoundToFloat(std::cos(double(angle)));
    const double s = RoundToFloat(std::sin(double(angle)));
    const double t = RoundToFloat(1.0 - c);
    out.axisX = {RoundToFloat(x * x * t + c), RoundToFloat(x * y * t + s * z),
                 RoundToFloat(x * z * t - s * y)};
    out.axisY = {RoundToFloat(x * y * t - s * z), RoundToFloat(y * y * t + c),
                 RoundToFloat(y * z * t + s * x)};
    out.axisZ = {RoundToFloat(x * z * t + s * y), RoundToFloat(y * z * t - s * x),
                 RoundToFloat(z * z * t + c)};
}

}  // namespace Matrix3

}  // namespace geometry
