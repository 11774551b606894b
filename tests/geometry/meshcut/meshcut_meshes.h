// Closed test meshes of the boolean toolkit tests: boxes and
// latitude-longitude spheres with outward-facing triangles.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/vector3.h"

namespace meshcut_test {

// Builds closed triangle meshes in which faces share corner vertices by index, so that each edge
// is run once in each direction by its two triangles.
constexpr double kPi = 3.14159265358979323846;

struct TestMesh {
    std::vector<geometry::Vector3f> points;
    // Three entries per triangle, counter-clockwise seen from outside, so the cross product of its
    // edges points outward.
    std::vector<int32_t> indices;
};

inline TestMesh Box(geometry::Vector3f lo, geometry::Vector3f hi) {
    TestMesh m;
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of the corner number pick hi over lo in x, y and z: corner 5 is (hi.x,
        // lo.y, hi.z).
        m.points.push_back({i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z});
    }
    const int32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                 {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : quads) {
        m.indices.insert(m.indices.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
    }
    return m;
}

// One vertex at each pole.
inline TestMesh Sphere(geometry::Vector3f centre, float radius, int rings, int sectors) {
    TestMesh m;
    m.points.push_back({centre.x, centre.y, centre.z + radius});
    // Rings 1 to rings - 1 lie between the poles, so rings must be at least 2 for the fans below
    // to have vertices.
    for (int r = 1; r < rings; ++r) {
        const double polar = kPi * r / rings;
        for (int s = 0; s < sectors; ++s) {
            const double azimuth = 2 * kPi * s / sectors;
            m.points.push_back({float(centre.x + radius * std::sin(polar) * std::cos(azimuth)),
                                float(centre.y + radius * std::sin(polar) * std::sin(azimuth)),
                                float(centre.z + radius * std::cos(polar))});
        }
    }
    m.points.push_back({centre.x, centre.y, centre.z - radius});
    const int32_t south = int32_t(m.points.size()) - 1;
    // The modulo closes the seam: with 8 sectors, at(2, 8) is 9, the same as at(2, 0).
    const auto at = [sectors](int r, int s) { return 1 + (r - 1) * sectors + s % sectors; };
    for (int s = 0; s < sectors; ++s) {
        m.indices.insert(m.indices.end(), {0, at(1, s), at(1, s + 1)});
        // Runs s + 1 before s, the reverse of the north fan, to keep the normal outward.
        m.indices.insert(m.indices.end(), {south, at(rings - 1, s + 1), at(rings - 1, s)});
        for (int r = 1; r + 1 < rings; ++r) {
            m.indices.insert(m.indices.end(), {at(r, s), at(r + 1, s), at(r + 1, s + 1), at(r, s),
                                               at(r + 1, s + 1), at(r, s + 1)});
        }
    }
    return m;
}

}  // namespace meshcut_test
