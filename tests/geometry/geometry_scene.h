// Shapes for the geometry tree tests: triangle meshes written into stored
// blocks with the run-time copy that ray queries walk, placed by an
// optional transform, plus their world triangles for the reference
// libraries.
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "geometry/geometry_tree.h"
#include "geometry/shape_mesh_block.h"

using namespace geometry;

struct TestShape {
    ShapeMeshBlock* block = nullptr;
    ShapeRayIndex* rays = nullptr;
    Transform34f placement = {};
    GeometryShape shape;

    TestShape() = default;
    TestShape(const TestShape&) = delete;
    TestShape& operator=(const TestShape&) = delete;
    ~TestShape() {
        shape.Unlink();
        FreeShapeRayIndex(rays);
        MemFree(block);
    }

    // A vertex of the mesh in world space, in doubles.
    Vector3d World(const Vector3f& v) const {
        Vector3d p;
        p.SetFromFloat(v);
        if (shape.transform == nullptr) return p;
        const Matrix3f& a = placement.axes;
        return {p.x * a.axisX.x + p.y * a.axisY.x + p.z * a.axisZ.x + placement.translation.x,
                p.x * a.axisX.y + p.y * a.axisY.y + p.z * a.axisZ.y + placement.translation.y,
                p.x * a.axisX.z + p.y * a.axisY.z + p.z * a.axisZ.z + placement.translation.z};
    }
    Vector3d Corner(int triangle, int k) const { return World(block->mesh.Corner(triangle, k)); }
};

// Builds the shape's block (with edges) and its world bounds; placed shapes
// get an oriented index, unplaced ones the axis-aligned one their frame
// needs.
inline std::unique_ptr<TestShape> MakeTestShape(TriMesh& mesh, const Transform34f* placement,
                                                const int32_t* pieces = nullptr,
                                                const int32_t* materials = nullptr) {
    auto s = std::make_unique<TestShape>();
    if (mesh.edges.count == 0) mesh.BuildEdges();
    s->block = BuildShapeMeshBlock(mesh, placement != nullptr, materials, pieces);
    s->shape.triangleMesh = &s->block->mesh;
    s->shape.meshIndex = &s->block->index;
    s->rays = BuildShapeRayIndex(s->block->mesh, s->block->index);
    s->shape.rayIndex = s->rays;
    if (placement != nullptr) {
        s->placement = *placement;
        s->shape.transform = &s->placement;
    }
    s->shape.UpdateWorldBounds();
    return s;
}

inline Transform34f RandomPlacement(std::mt19937& random, float spread) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Vector3d axis = {value(random), value(random), value(random) + 1.5};
    axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
    Transform3d t;
    t.axes.SetAxisAngleVector(3.0 * value(random), axis);
    t.translation = {spread * value(random), spread * value(random), spread * value(random)};
    Transform34f f;
    f.FromDouble(t);
    return f;
}

// n small random triangles in a cube of the given size around the origin.
inline void RandomSoup(TriMesh& mesh, int n, float size, float triangleSize, std::mt19937& random) {
    std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
    mesh.vertices.SetCount(3 * n);
    mesh.indices.SetCount(3 * n);
    for (int t = 0; t < n; ++t) {
        const Vector3f c = {size * unit(random), size * unit(random), size * unit(random)};
        for (int k = 0; k < 3; ++k) {
            mesh.vertices[3 * t + k] = {c.x + triangleSize * unit(random),
                                        c.y + triangleSize * unit(random),
                                        c.z + triangleSize * unit(random)};
            mesh.indices[3 * t + k] = uint32_t(3 * t + k);
        }
    }
}

// A closed sphere of radius r (rings x segments quads, poles as fans), with
// a little noise so no two triangles are coplanar.
inline void NoisySphere(TriMesh& mesh, int rings, int segments, float r, std::mt19937& random) {
    std::uniform_real_distribution<float> noise(-0.03f, 0.03f);
    mesh.vertices.SetCount(0);
    mesh.indices.SetCount(0);
    const double pi = 3.14159265358979323846;
    const Vector3f top = {0, 0, r}, bottom = {0, 0, -r};
    mesh.vertices.AppendN(&top, 1);
    for (int i = 1; i < rings; ++i) {
        const double theta = pi * i / rings;
        for (int j = 0; j < segments; ++j) {
            const double phi = 2 * pi * j / segments;
            const float rr = r * (1.0f + noise(random));
            const Vector3f v = {float(rr * std::sin(theta) * std::cos(phi)),
                                float(rr * std::sin(theta) * std::sin(phi)),
                                float(rr * std::cos(theta))};
            mesh.vertices.AppendN(&v, 1);
        }
    }
    mesh.vertices.AppendN(&bottom, 1);
    const auto at = [&](int ring, int j) {
        return uint32_t(1 + (ring - 1) * segments + j % segments);
    };
    for (int j = 0; j < segments; ++j) {
        const uint32_t t[3] = {0, at(1, j), at(1, j + 1)};
        mesh.indices.AppendN(t, 3);
    }
    for (int i = 1; i + 1 < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            uint32_t q[6];
            WriteQuadIndices(q, at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
            mesh.indices.AppendN(q, 6);
        }
    }
    const uint32_t last = uint32_t(mesh.vertices.count - 1);
    for (int j = 0; j < segments; ++j) {
        const uint32_t t[3] = {last, at(rings - 1, j + 1), at(rings - 1, j)};
        mesh.indices.AppendN(t, 3);
    }
}
