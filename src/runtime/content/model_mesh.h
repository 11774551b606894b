// The mesh records of a compiled model block, read by the renderer (which
// sorts them into its shared vertex buffers), by the geometry queries and by
// the model system: the 124-byte mesh with its 48-byte subsets, the 28-byte
// morph, and the 12-byte record of where a mesh's geometry was placed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/files/self_relative.h"

namespace runtime {

// Where a mesh's geometry lies in the shared buffers.
struct MeshPlacement {
    int32_t bufferIndex;  // -1: none
    int32_t firstIndex;
    int32_t firstVertex;
};
static_assert(sizeof(MeshPlacement) == 12);
constexpr MeshPlacement kNewPlacement = {-1, -1, 0};

// A run of triangles that shares a group of lights: {first triangle, counted
// from the subset's first index / 3 in drawing order; triangle count; light
// count; RelOffset to that many int32 indices into the scene's light array}.
struct MeshLightGroup {
    int32_t firstTriangle;
    int32_t triangleCount;
    int32_t lightCount;
    RelOffset lights;
};
static_assert(sizeof(MeshLightGroup) == 16);

// A subset of a mesh's indices (the loader calls it a surface): one
// material, the bone palette its skin slots name, and the light groups and
// triangle id list a scene's lightmap data gives it (ModelData::LinkMeshData).
// The id list is the drawing order of its triangles: position k holds the
// mesh triangle drawn k-th, so light group ranges index it.
struct MeshSubset {
    int32_t firstIndex;
    int32_t indexCount;                // 4
    int32_t lowestVertex;              // 8
    int32_t vertexCount;               // 12: from the lowest
    uint32_t word16;                   // 16
    RelOffset material;                // 20: MaterialRecord
    RelArray<int32_t> palette;         // 24: per skin slot, a bone of the part
    RelArray<MeshLightGroup> groups;   // 32
    RelArray<uint32_t> triangleOrder;  // 40: the id list
};
static_assert(sizeof(MeshSubset) == 48);
static_assert(offsetof(MeshSubset, palette) == 24 && offsetof(MeshSubset, groups) == 32 &&
              offsetof(MeshSubset, triangleOrder) == 40);

struct Float2 {
    float x, y;
};
struct Float3 {
    float x, y, z;
};
struct Float4 {
    float x, y, z, w;
};

struct SkinVertex {
    uint8_t bones[4];
    uint8_t weights[4];
};

// An attach point's frame record: its box as three scaled axis rows and
// the centre, whose eight corners are (centre +- row 0 +- row 1 +- row 2).
constexpr uint32_t kAttachFrameSize = 48;

// A point of a mesh that bounds it, on a joint; the first one's radius
// bounds the whole mesh.
struct MeshAttachPoint {
    int32_t joint;  // -1 none
    float position[3];
    float radius;     // 16
    RelOffset frame;  // 20: orientation box, 0 for none
};
static_assert(sizeof(MeshAttachPoint) == 24);

// A collision capsule of a mesh on a joint (also its joint line).
struct MeshCapsule {
    int32_t joint;       // -1 none
    float a[3];          // 4: joint space
    float b[3];          // 16
    float radius;        // 28
    int32_t partCode;    // 32
    RelOffset damage;    // 36: a record whose int32 array at 8 lists material records
    RelOffset fragment;  // 40: an int32 fragment group index, 0 for none
};
static_assert(sizeof(MeshCapsule) == 44);

// The record a capsule's damage list points at.
struct CapsuleDamage {
    uint32_t words[2];
    RelArray<int32_t> materials;  // 8
};
static_assert(sizeof(CapsuleDamage) == 16);

// The mesh record of a compiled model block: every array is a count and a
// self-relative offset. An instance copy (ModelData::CloneForInstance)
// duplicates the record and its subsets and re-bases the rest.
struct ModelMesh {
    RelArray<MeshAttachPoint> attachPoints;
    RelArray<MeshCapsule> capsules;
    RelArray<uint8_t> array16;   // 16
    RelArray<Float3> positions;  // 24  // the count is the vertex count
    RelArray<Float3> normals;
    RelArray<Float4> tangents;
    RelArray<uint32_t> colours;
    RelArray<Float2> uv0;
    RelArray<Float2> uv1;
    RelArray<SkinVertex> skin;
    RelArray<uint32_t> indices;  // 80
    uint32_t boneCount;          // 88
    // 92: an instance copy re-bases it as though it and the bone count
    // were an array.
    RelOffset boneWord;
    uint32_t words[4];             // 96
    RelArray<MeshSubset> subsets;  // 112
    RelOffset placement;           // 120: LinkMeshData marks its first word

    uint32_t VertexCount() const { return positions.count; }
    bool HasTangents() const { return tangents.count != 0; }
    bool HasColours() const { return colours.count != 0; }
    bool HasUv1() const { return uv1.count != 0; }
    bool HasSkin() const { return skin.count != 0; }
    MeshPlacement* Placement() const { return placement.Get<MeshPlacement>(); }
    // Word 100: the lightmap slot a scene's lightmap package gives the mesh
    // of an instance copy (its name is that of the first part drawing it).
    int32_t LightmapSlot() const { return int32_t(words[1]); }
    void SetLightmapSlot(int32_t slot) { words[1] = uint32_t(slot); }
};
static_assert(sizeof(ModelMesh) == 124);

struct ModelMorph {
    RelOffset base;  // ModelMesh
    RelOffset placement;
    uint32_t vertexCount;
    RelArray<Float3> targetPositions;
    RelArray<Float3> targetNormals;

    const ModelMesh* Base() const { return base.Get<const ModelMesh>(); }
    MeshPlacement* Placement() const { return placement.Get<MeshPlacement>(); }
};
static_assert(sizeof(ModelMorph) == 28);

// The mesh can be read whole: every array it has holds an entry per vertex,
// and it has its placement record.
bool MeshArraysFit(const ModelMesh& mesh);
// The same of a morph, its base mesh and its target arrays.
bool MorphArraysFit(const ModelMorph& morph);

}  // namespace runtime
