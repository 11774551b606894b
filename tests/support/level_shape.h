// Level geometry for tests: a part state of no model with a mesh of its
// own, such as a square floor or wall, ready to insert into a scene's
// geometry tree.
#pragma once

#include <cstdint>
#include <memory>

#include "geometry/geometry_tree.h"
#include "geometry/model_part_state.h"
#include "geometry/physics/model_body.h"
#include "geometry/shape_mesh_block.h"
#include "geometry/shape_ray_index.h"
#include "geometry/tri_mesh.h"
#include "model/instance/model_instance.h"

namespace test_support {

using namespace geometry;
using namespace model;

// A level shape: a part state of no model, with a mesh.
struct LevelShape {
    ModelPartState state;
    ShapeMeshBlock* block = nullptr;
    ShapeRayIndex* rays = nullptr;

    ~LevelShape() {
        state.shape.Unlink();
        FreeShapeRayIndex(rays);
        MemFree(block);
    }
};

// A square of side 2 half (4 by default): a wall at x = at around
// (at, 0.5, 0), or a floor facing +y at y = at around (x, at, 0).
inline std::unique_ptr<LevelShape> LevelSquare(bool wall, float at, float x, int32_t material,
                                               float half = 2.0f) {
    TriMesh mesh;
    mesh.vertices.SetCount(4);
    const float c[4][2] = {{-half, -half}, {half, -half}, {half, half}, {-half, half}};
    for (int k = 0; k < 4; ++k)
        mesh.vertices[k] =
            wall ? Vector3f{at, c[k][0] + 0.5f, c[k][1]} : Vector3f{c[k][1] + x, at, c[k][0]};
    mesh.indices.SetCount(6);
    WriteQuadIndices(&mesh.indices[0], 0, 1, 2, 3);
    mesh.BuildEdges();
    auto s = std::make_unique<LevelShape>();
    const int32_t materials[2] = {material, material};
    s->block = BuildShapeMeshBlock(mesh, false, materials);
    s->state.shape.triangleMesh = &s->block->mesh;
    s->state.shape.meshIndex = &s->block->index;
    s->rays = BuildShapeRayIndex(s->block->mesh, s->block->index);
    s->state.shape.rayIndex = s->rays;
    s->state.collisionFlags = kPartCollidesWithBodies;
    s->state.shape.UpdateWorldBounds();
    return s;
}

}  // namespace test_support
