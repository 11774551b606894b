// Set-up shared by the projection tests: a frame whose third axis is the
// projection direction, so that shapes are drawn in the plane across it and
// lifted to heights along it, and a filled mesh_projection record.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "geometry/meshcut/mesh_projection.h"
#include "runtime/base/mspace.h"

namespace projection_test {

using geometry::mesh_projection;
using geometry::ProjectionList;
using geometry::Vector3d;
using geometry::Vector3f;

// U x V = D: a triangle drawn counter-clockwise in (x, y) faces D.
struct Frame {
    Vector3d u, v, d;

    explicit Frame(Vector3d direction) {
        d = direction;
        d.Scale(1.0 / std::sqrt(d.LengthSquared()));
        u.SetCross(d, Vector3d{1.0, 0.0, 0.0});
        u.Scale(1.0 / std::sqrt(u.LengthSquared()));
        v.SetCross(d, u);
    }
    Vector3f Place(double x, double y, double h) const {
        return {float(x * u.x + y * v.x + h * d.x), float(x * u.y + y * v.y + h * d.y),
                float(x * u.z + y * v.z + h * d.z)};
    }
    // The point's coordinates across the direction.
    void Flatten(const Vector3f& p, double& x, double& y) const {
        x = u.Dot(p);
        y = v.Dot(p);
    }
    double Height(const Vector3f& p) const { return d.Dot(p); }
    Vector3f Direction() const { return {float(d.x), float(d.y), float(d.z)}; }
};

// A caller-filled array in a heap block, as the record's owner frees it.
template <typename T>
void Fill(ProjectionList<T>& list, const std::vector<T>& items) {
    list.count = int32_t(items.size());
    list.data = nullptr;
    if (items.empty()) return;
    runtime::ResizeBlock(&list.data, sizeof(T) * items.size());
    std::memcpy(static_cast<void*>(list.data), items.data(), sizeof(T) * items.size());
}

// Frees the record's arrays when the test ends.
struct Projection {
    mesh_projection m = {};
    ~Projection() { m.free_arrays(); }
};

}  // namespace projection_test
