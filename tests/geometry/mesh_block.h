// Model blocks with one mesh of real geometry, written by hand: positions,
// first texture coordinates, indices, one subset over all indices that names
// a material record, and an attach point whose radius bounds the mesh. The
// decal and projection tests read them as the engine reads model data.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/vector3.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"
#include "support/block_writer.h"

struct MeshBlockDesc {
    std::vector<geometry::Vector3f> positions;
    std::vector<float> uv;  // u, v per vertex, or none
    std::vector<int32_t> indices;
    float radius = 0.0f;
    int32_t subsetIndexCount = -1;  // -1: all indices
};

// The mesh record lies at this offset of the block.
constexpr uint32_t kMeshBlockMesh = runtime::kModelDataHeaderSize;

inline BlockWriter MeshBlock(const MeshBlockDesc& desc) {
    BlockWriter w(runtime::kModelDataHeaderSize);
    const uint32_t mesh = w.Reserve(sizeof(runtime::ModelMesh));
    w.Array(32, 1, mesh);
    const uint32_t bounds = w.Reserve(sizeof(runtime::MeshAttachPoint));
    w.F32(bounds + 16, desc.radius);
    w.Array(mesh, 1, bounds);
    const uint32_t count = uint32_t(desc.positions.size());
    const uint32_t positions = w.Reserve(12 * count);
    for (uint32_t i = 0; i < count; ++i) {
        w.F32(positions + 12 * i, desc.positions[i].x);
        w.F32(positions + 12 * i + 4, desc.positions[i].y);
        w.F32(positions + 12 * i + 8, desc.positions[i].z);
    }
    w.Array(mesh + 24, count, positions);
    if (!desc.uv.empty()) {
        const uint32_t uv = w.Reserve(uint32_t(4 * desc.uv.size()));
        for (size_t i = 0; i < desc.uv.size(); ++i) w.F32(uv + uint32_t(4 * i), desc.uv[i]);
        w.Array(mesh + 56, uint32_t(desc.uv.size() / 2), uv);
    }
    const uint32_t indices = w.Reserve(uint32_t(4 * desc.indices.size()));
    for (size_t i = 0; i < desc.indices.size(); ++i) {
        w.I32(indices + uint32_t(4 * i), desc.indices[i]);
    }
    w.Array(mesh + 80, uint32_t(desc.indices.size()), indices);
    const uint32_t material = w.Reserve(16);
    const uint32_t subset = w.Reserve(sizeof(runtime::MeshSubset));
    w.I32(subset + 4,
          desc.subsetIndexCount >= 0 ? desc.subsetIndexCount : int32_t(desc.indices.size()));
    w.Rel(subset + 20, material);
    w.Array(mesh + 112, 1, subset);
    w.StoreSize();
    return w;
}

inline const runtime::ModelMesh& MeshOf(const BlockWriter& block) {
    return *reinterpret_cast<const runtime::ModelMesh*>(block.Bytes().data() + kMeshBlockMesh);
}
