// Conversions between the engine's math types and Eigen's, which is the
// reference for rotations, inverses and composition. A `Basis3d` maps v to
// v.x X + v.y Y + v.z Z, so its axes are the columns of the Eigen matrix.
#pragma once

#if __has_include(<Eigen/Geometry>)
#define GEOMETRY_HAVE_EIGEN 1

#include <random>

#include <Eigen/Geometry>

#include "geometry/transform3d.h"

using namespace geometry;

inline Eigen::Matrix3d ToEigen(const Basis3d& b) {
    Eigen::Matrix3d m;
    m.col(0) << b.axisX.x, b.axisX.y, b.axisX.z;
    m.col(1) << b.axisY.x, b.axisY.y, b.axisY.z;
    m.col(2) << b.axisZ.x, b.axisZ.y, b.axisZ.z;
    return m;
}

inline Basis3d FromEigen(const Eigen::Matrix3d& m) {
    return {{m(0, 0), m(1, 0), m(2, 0)}, {m(0, 1), m(1, 1), m(2, 1)}, {m(0, 2), m(1, 2), m(2, 2)}};
}

inline Eigen::Affine3d ToEigen(const Transform3d& t) {
    Eigen::Affine3d a = Eigen::Affine3d::Identity();
    a.linear() = ToEigen(t.axes);
    a.translation() << t.translation.x, t.translation.y, t.translation.z;
    return a;
}

inline Transform3d FromEigen(const Eigen::Affine3d& a) {
    const Eigen::Vector3d t = a.translation();
    return {FromEigen(Eigen::Matrix3d(a.linear())), {t.x(), t.y(), t.z()}};
}

inline Eigen::Affine3d ToEigen(const Transform34f& t) {
    Transform3d wide;
    wide.FromFloat(t);
    return ToEigen(wide);
}

// A general (non-orthogonal, possibly mirrored) well-conditioned affine
// transform with float-representable elements.
inline Eigen::Affine3d RandomAffine(std::mt19937& random) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Eigen::Affine3d a = Eigen::Affine3d::Identity();
    do {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) a.linear()(r, c) = float(value(random));
        }
    } while (std::abs(a.linear().determinant()) < 0.2);
    for (int r = 0; r < 3; ++r) a.translation()(r) = float(10.0 * value(random));
    return a;
}

inline Eigen::Vector3d RandomUnitAxis(std::mt19937& random) {
    std::normal_distribution<double> n;
    Eigen::Vector3d v(n(random), n(random), n(random));
    return v.normalized();
}

#endif
