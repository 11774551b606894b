// The per-part record of a model instance as the geometry code sees it: the
// part's collision shape first (so a shape the tree returns leads to its
// part), then what the model code shares with the queries, the motion world
// and the decal builders.
#pragma once

#include <cstdint>
#include <type_traits>

#include "geometry/geometry_namespace.h"
#include "geometry/geometry_tree.h"

namespace geometry {

struct ModelBody;

// Collision flag bits.
constexpr uint32_t kPartCollidesWithBodies = 4;
constexpr uint32_t kPartPhysicsHull = 16;

struct ModelPartState {
    GeometryShape shape;
    void* owner = nullptr;  // the model instance
    int32_t part = -1;
    ModelBody* body = nullptr;
    float bodyRadius = 0.0f;
    uint32_t collisionFlags = 0;
    // Per triangle of the shape's mesh: index into the model's material
    // records, and the triangle's id in the render mesh's subsets.
    const int32_t* triangleMaterials = nullptr;
    int32_t triangleMaterialCount = 0;
    const int32_t* triangleIds = nullptr;
    int32_t triangleIdCount = 0;
    int32_t links[3] = {-1, -1, -1};
    uint32_t words[2] = {0, 0};

    // -1 for a triangle outside the list.
    int32_t MaterialOf(int32_t triangle) const {
        return triangle >= 0 && triangle < triangleMaterialCount ? triangleMaterials[triangle] : -1;
    }
    int32_t IdOf(int32_t triangle) const {
        return triangle >= 0 && triangle < triangleIdCount ? triangleIds[triangle] : -1;
    }

    // The part whose shape this is; only for shapes of model parts.
    static ModelPartState* FromShape(GeometryShape* s) {
        return reinterpret_cast<ModelPartState*>(s);
    }
};
static_assert(std::is_standard_layout_v<ModelPartState>, "a shape leads to its part state");

}  // namespace geometry
