// Model parts for the light and decal tests: triangle meshes written into
// stored blocks and held by part states, as the model code holds them, plus
// their world triangles for the reference libraries.
#pragma once

#include <memory>
#include <vector>

#include "geometry/geometry_tree.h"
#include "geometry/model_part_state.h"
#include "geometry/shape_mesh_block.h"

using namespace geometry;

struct TestPart {
    ShapeMeshBlock* block = nullptr;
    Transform34f placement = {};
    ModelPartState state;
    std::vector<int32_t> materials;
    std::vector<int32_t> ids;

    TestPart() = default;
    TestPart(const TestPart&) = delete;
    TestPart& operator=(const TestPart&) = delete;
    ~TestPart() {
        state.shape.Unlink();
        MemFree(block);
    }

    Vector3f World(const Vector3f& v) const {
        Vector3f p = v;
        if (state.shape.transform != nullptr) placement.TransformPoint(p);
        return p;
    }
};

// The part of a mesh, every triangle of the given material, ids 0, 1, ...;
// with a placement when one is given. Inserted into group 0 of the tree.
inline std::unique_ptr<TestPart> MakeTestPart(GeometryTree& tree, TriMesh& mesh, void* owner,
                                              const Transform34f* placement = nullptr,
                                              int32_t material = 0) {
    auto p = std::make_unique<TestPart>();
    const int n = mesh.indices.count / 3;
    p->materials.assign(size_t(n), material);
    for (int i = 0; i < n; ++i) p->ids.push_back(i);
    if (mesh.edges.count == 0) mesh.BuildEdges();
    p->block = BuildShapeMeshBlock(mesh, placement != nullptr, p->materials.data());
    p->state.shape.triangleMesh = &p->block->mesh;
    p->state.shape.meshIndex = &p->block->index;
    if (placement != nullptr) {
        p->placement = *placement;
        p->state.shape.transform = &p->placement;
    }
    p->state.owner = owner;
    p->state.triangleMaterials = p->materials.data();
    p->state.triangleMaterialCount = n;
    p->state.triangleIds = p->ids.data();
    p->state.triangleIdCount = n;
    p->state.shape.UpdateWorldBounds();
    GeometryTree::Insert(tree.groups[0], p->state.shape);
    return p;
}

// Appends an axis-aligned box whose faces look outwards (counter-clockwise
// seen from outside).
inline void AppendBox(TriMesh& mesh, const Vector3f& lo, const Vector3f& hi) {
    const uint32_t base = uint32_t(mesh.vertices.count);
    for (int i = 0; i < 8; ++i) {
        const Vector3f v = {(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z};
        mesh.vertices.AppendN(&v, 1);
    }
    // Faces as corner quads, counter-clockwise from outside.
    const uint32_t faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (const auto& f : faces) {
        uint32_t q[6];
        WriteQuadIndices(q, base + f[0], base + f[1], base + f[2], base + f[3]);
        mesh.indices.AppendN(q, 6);
    }
}

// Appends a quad facing up (+y) at height y over [x0, x1] x [z0, z1].
inline void AppendFloor(TriMesh& mesh, float x0, float x1, float z0, float z1, float y) {
    const uint32_t base = uint32_t(mesh.vertices.count);
    const Vector3f v[4] = {{x0, y, z0}, {x0, y, z1}, {x1, y, z1}, {x1, y, z0}};
    mesh.vertices.AppendN(v, 4);
    uint32_t q[6];
    WriteQuadIndices(q, base, base + 1, base + 2, base + 3);
    mesh.indices.AppendN(q, 6);
}
