// The hit decals and blood splats of one model part: their vertices, ready
// to draw, and one record per decal. Consecutive records that the renderer
// can draw with the same state form a run: the run's first record carries
// the run's decal and vertex counts, the others carry 0 in both, so a run is
// drawn in one go.
#pragma once

#include <cstdint>

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/transform34f.h"

namespace runtime {
struct LoadedElement;
}

namespace geometry {

// A decal vertex as the renderer's decal layout reads it; uv1 is the
// second UV set, which decals do not use (0).
struct DecalVertex {
    Vector3f position;
    Vector3f normal;
    float zero;
    float u, v;
    float uv1[2];
    float tangent[4];
};
static_assert(sizeof(DecalVertex) == 60, "the renderer's decal vertex");

// Record flag: the hit triangle's material carries flag 0x200.
constexpr uint32_t kDecalMaterialFlag = 0x200;

struct DecalRecord {
    // Leading fields: records with equal ones (lit compared by its low
    // byte) draw in one run.
    const LoadedElement* model;
    const void* material;  // the material record the renderer binds
    const Transform34f* partTransform;
    uint32_t flags;
    int32_t subset;      // -1 none
    int32_t lightGroup;  // -1 until set
    int32_t lit;         // 1: the light values below hold a probe
    int32_t runDecalCount;
    int32_t runVertexCount;
    int32_t firstVertex;
    int32_t vertexCount;
    float radius;
    Vector3f hitPoint;  // world
    int32_t mode;       // damage level
    Vector3f front;
    Vector3f back;
    Vector3f lightDirection;

    bool SameRun(const DecalRecord& o) const {
        return model == o.model && material == o.material && partTransform == o.partTransform &&
               flags == o.flags && subset == o.subset && lightGroup == o.lightGroup &&
               uint8_t(lit) == uint8_t(o.lit);
    }
};

struct DecalSet {
    int32_t vertexCount = 0;
    DecalVertex* vertices = nullptr;
    int32_t vertexCapacity = 0;
    GeometryArray<DecalRecord> records;  // exactly as many as there are decals

    DecalSet() = default;
    ~DecalSet() { Free(); }
    DecalSet(const DecalSet&) = delete;
    DecalSet& operator=(const DecalSet&) = delete;

    void Free();

    // Room for n more vertices: when they do not fit, the capacity grows by
    // (n / 32 + 1) x 32. False (nothing changed) when memory runs out or the
    // count would pass int32.
    bool Reserve(int32_t n);
    // n vertices appended after the current ones (Reserve first); null when
    // they cannot be had.
    DecalVertex* AppendVertices(int32_t n);

    // Appends the record as a one-decal run and merges it into the run
    // before it when their leading fields are equal. False when memory runs
    // out.
    bool Append(const DecalRecord& record);
    // Removes record i and its vertices. runStart, when given, holds the
    // start of the run that the caller walks; it is corrected when a merge
    // moves it.
    void Remove(int32_t* runStart, int32_t i);
    // The start of the run that holds record i.
    int32_t RunStartOf(int32_t i) const;

    // Every run start has a decal count and a vertex count above 0 and every
    // later record of a run 0 in both. A diagnostic: a broken run is logged.
    bool CheckRuns() const;
};

}  // namespace geometry
