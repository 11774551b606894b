/*
 * Restores a body record to its defaults and manages its two contact caches, heap arrays the
 * record owns and replaces whole.
 */
#include "geometry/physics/model_body.h"

#include "geometry/model_part_state.h"
#include "runtime/base/mspace.h"
#include "runtime/content/model_data.h"

namespace geometry {

namespace {

// The old array goes first, so a failure leaves this cache empty; a count of 0 succeeds without an
// array.
bool SizeCache(ContactCacheArray& cache, uint32_t count) {
    MemFree(cache.entries);
    cache.entries = nullptr;
    cache.count = 0;
    if (count == 0) return true;
    if (count > (1u << 24)) return false;
    auto* entries = static_cast<ContactCache*>(MemResize(nullptr, count * sizeof(ContactCache)));
    if (entries == nullptr) return false;
    // Zero clearance can't exceed any movement, so the first contact pass queries instead of
    // reusing.
    for (uint32_t i = 0; i < count; ++i) entries[i] = {0.0f, -1, -1, {}, {}};
    cache.entries = entries;
    cache.count = int32_t(count);
    return true;
}

}  // namespace

// Leaves both caches empty: InitArrays must run again, once definition or shape is set, before the
// hull can make contacts.
void ModelBody::Reset() {
    FreeArrays();
    definition = nullptr;
    sphere = nullptr;
    owner = nullptr;
    joint = -1;
    worldTransform = {};
    partMatrix = {};
    centreOffset = {};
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
    uint32_t vertices = 0;
    uint32_t edges = 0;
    if (definition != nullptr) {
        // A negative count becomes 0; cast directly, -1 would wrap to 4294967295 and fail the size
        // cap.
        vertices = definition->motionCount > 0 ? uint32_t(definition->motionCount) : 0;
        edges = definition->secondMotionCount > 0 ? uint32_t(definition->secondMotionCount) : 0;
    } else if (const ShapeTriangleMesh* mesh =
                   shape != nullptr ? shape->shape.triangleMesh : nullptr) {
        vertices = mesh->vertices.count;
        edges = mesh->edges.count;
    }
    if (SizeCache(vertexCache, vertices) && SizeCache(edgeCache, edges)) return true;
    // The vertex cache may already be filled when the edge cache fails, so both are dropped
    // together.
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
