#include "geometry/physics/model_body.h"

#include "geometry/model_part_state.h"
#include "runtime/base/mspace.h"

namespace geometry {

namespace {

bool SizeCache(ContactCacheArray& cache, uint32_t count) {
    MemFree(cache.entries);
    cache.entries = nullptr;
    cache.count = 0;
    if (count == 0) return true;
    if (count > (1u << 24)) return false;
    auto* entries = static_cast<ContactCache*>(MemResize(nullptr, count * sizeof(ContactCache)));
    if (entries == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) entries[i] = {0.0f, -1, -1, {}, {}};
    cache.entries = entries;
    cache.count = int32_t(count);
    return true;
}

}  // namespace

void ModelBody::Reset() {
    FreeArrays();
    definition = nullptr;
    sphereDefinition = nullptr;
    owner = nullptr;
    joint = -1;
    localTransform = {};
    worldTransform = {};
    localCentre = {};
    shape = nullptr;
    odeBody = nullptr;
    flags = 0;
    awake = frozen = candidate = 0;
    participation = 1;
    contactHead = nullptr;
    pending = {};
    nearest = 0.0f;
    comparison = kBodyFarDistance;
    level = 1;
    groupStamp = 0;
}

bool ModelBody::InitArrays() {
    const ShapeTriangleMesh* mesh = shape != nullptr ? shape->shape.triangleMesh : nullptr;
    const uint32_t vertices = mesh != nullptr ? mesh->vertices.count : 0;
    const uint32_t edges = mesh != nullptr ? mesh->edges.count : 0;
    if (SizeCache(vertexCache, vertices) && SizeCache(edgeCache, edges)) return true;
    FreeArrays();
    return false;
}

void ModelBody::FreeArrays() {
    MemFree(vertexCache.entries);
    vertexCache = {};
    MemFree(edgeCache.entries);
    edgeCache = {};
}

}  // namespace geometry
