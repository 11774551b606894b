// Model records and their arrays in one block, for tests of what the
// renderer reads of loaded models.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "render/vertex_layouts.h"

using namespace render;

namespace render_test {

// Model records and their arrays in one block, as a loaded model holds them.
class ModelBlock {
public:
    // The capacity is final: the vector is not resized afterwards, so pointers handed out by New
    // stay valid as long as the block lives.
    explicit ModelBlock(size_t capacity) : bytes_(capacity) {}

    // Hands out the next n items from the front of the free space. No constructor runs; the memory
    // holds the zeros the vector was made with, so untouched fields read as zero or null.
    template <typename T>
    T* New(size_t n = 1) {
        // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays. The capacity has to cover
        // this padding too.
        used_ = (used_ + 7) & ~size_t(7);
        EXPECT_LE(used_ + sizeof(T) * n, bytes_.size());
        T* p = reinterpret_cast<T*>(&bytes_[used_]);
        used_ += sizeof(T) * n;
        return p;
    }
    // Copies the values into the block, so the caller's vector may go away afterwards.
    template <typename T>
    void Fill(RelArray<T>& array, const std::vector<T>& values) {
        T* items = New<T>(values.size());
        std::copy(values.begin(), values.end(), items);
        array.Set(uint32_t(values.size()), items);
    }

    // Positions, normals and the first uv set are filled in any case; the flags choose the other
    // arrays. Without indices, Mesh makes its own.
    struct MeshPlan {
        uint32_t vertices = 3;
        bool tangents = false, colours = true, uv1 = false, skin = false;
        uint32_t bones = 0;
        std::vector<uint32_t> indices;
    };
    runtime::ModelMesh* Mesh(const MeshPlan& plan, uint32_t seed) {
        runtime::ModelMesh* mesh = New<runtime::ModelMesh>();
        const uint32_t n = plan.vertices;
        std::vector<runtime::Float3> positions(n), normals(n);
        std::vector<runtime::Float2> uv0(n), uv1(n);
        std::vector<runtime::Float4> tangents(n);
        std::vector<uint32_t> colours(n);
        std::vector<runtime::SkinVertex> skin(n);
        for (uint32_t i = 0; i < n; ++i) {
            // Values depend on seed and vertex, so a mix-up shows: seed 2, vertex 5 gives 2005.
            // Meshes stay apart while they have at most 1000 vertices.
            const float f = float(seed * 1000 + i);
            positions[i] = {f, f + 0.25f, f + 0.5f};
            normals[i] = {-f, 1.0f, 2.0f};
            uv0[i] = {f * 0.5f, 3.0f};
            uv1[i] = {4.0f, f * 0.25f};
            tangents[i] = {1.0f, f, 0.0f, -1.0f};
            // For seed 2 and vertex 5 this is 0x80020005.
            colours[i] = 0x80000000u | seed << 16 | i;
            // The four weights add up to 255. The first bone index wraps after vertex 255.
            skin[i] = {{uint8_t(i), uint8_t(seed), 2, 3}, {128, 64, 32, 31}};
        }
        Fill(mesh->positions, positions);
        Fill(mesh->normals, normals);
        Fill(mesh->uv0, uv0);
        if (plan.uv1) Fill(mesh->uv1, uv1);
        if (plan.tangents) Fill(mesh->tangents, tangents);
        if (plan.colours) Fill(mesh->colours, colours);
        if (plan.skin) Fill(mesh->skin, skin);
        mesh->boneCount = plan.bones;
        std::vector<uint32_t> indices = plan.indices;
        // Default triangles (0, 1, 2), (1, 2, 3) and so on, at most ten. Writing i + 2 < n keeps
        // the unsigned arithmetic from wrapping when n is below 2.
        if (indices.empty())
            for (uint32_t i = 0; i + 2 < n && indices.size() < 30; ++i)
                indices.insert(indices.end(), {i, i + 1, i + 2});
        Fill(mesh->indices, indices);
        runtime::MeshSubset* subset = New<runtime::MeshSubset>();
        subset->firstIndex = 0;
        subset->indexCount = int32_t(indices.size());
        mesh->subsets.Set(1, subset);
        runtime::MeshPlacement* placement = New<runtime::MeshPlacement>();
        *placement = runtime::kNewPlacement;
        mesh->placement.Set(placement);
        return mesh;
    }
    runtime::ModelMorph* Morph(runtime::ModelMesh* base, uint32_t seed) {
        runtime::ModelMorph* morph = New<runtime::ModelMorph>();
        morph->base.Set(base);
        runtime::MeshPlacement* placement = New<runtime::MeshPlacement>();
        *placement = runtime::kNewPlacement;
        morph->placement.Set(placement);
        // The target arrays run parallel to the base mesh's vertices, so the base must have its
        // positions before this call.
        morph->vertexCount = base->VertexCount();
        std::vector<runtime::Float3> targets(morph->vertexCount), normals(morph->vertexCount);
        for (uint32_t i = 0; i < morph->vertexCount; ++i) {
            targets[i] = {float(seed), float(i), 9.0f};
            normals[i] = {0.0f, 0.0f, float(i)};
        }
        Fill(morph->targetPositions, targets);
        Fill(morph->targetNormals, normals);
        return morph;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;
};

}  // namespace render_test
