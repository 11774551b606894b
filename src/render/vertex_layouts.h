// Static model geometry in shared buffers: every loaded mesh is sorted into
// one of eight fixed vertex layouts, and the meshes of a layout are packed
// into shared vertex and index buffers of at most kMaxGroupVertices each
// (16-bit indices, relative to the mesh's own first vertex). Each mesh's
// placement records where it landed. Morphs get shared vertex buffers the
// same way.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gpu/gpu_types.h"
#include "render/render_namespace.h"
#include "runtime/files/self_relative.h"

namespace platform::gpu {
class Device;
class IndexBuffer;
class VertexBuffer;
class VertexDeclaration;
}  // namespace platform::gpu

namespace render {

namespace dx9 {
class Device;
}
struct TriangleBatch;

constexpr uint32_t kMaxGroupVertices = 65000;
constexpr uint32_t kMaxLayoutBones = 64;
constexpr int32_t kLayoutCount = 8;

// Where a mesh's geometry lies in the shared buffers.
struct MeshPlacement {
    int32_t bufferIndex;  // -1: none
    int32_t firstIndex;
    int32_t firstVertex;
};
static_assert(sizeof(MeshPlacement) == 12);
constexpr MeshPlacement kNewPlacement = {-1, -1, 0};

// A subset of a mesh's indices, with an optional order of its triangles.
struct MeshSubset {
    int32_t firstIndex;
    int32_t indexCount;
    uint8_t reserved0[12];
    RelOffset material;
    RelArray<uint32_t> triangleOrder;
    uint8_t reserved1[16];
};
static_assert(sizeof(MeshSubset) == 48);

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

// The mesh record of a compiled model block.
struct ModelMesh {
    uint32_t reserved0;
    RelOffset bounds;  // a record whose float at byte 16 is the radius
    uint8_t reserved1[16];
    RelArray<Float3> positions;  // the count is the vertex count
    RelArray<Float3> normals;
    RelArray<Float4> tangents;
    RelArray<uint32_t> colours;
    RelArray<Float2> uv0;
    RelArray<Float2> uv1;
    RelArray<SkinVertex> skin;
    RelArray<uint32_t> indices;
    uint32_t boneCount;
    uint8_t reserved2[20];
    RelArray<MeshSubset> subsets;
    RelOffset placement;

    uint32_t VertexCount() const { return positions.count; }
    bool HasTangents() const { return tangents.count != 0; }
    bool HasColours() const { return colours.count != 0; }
    bool HasUv1() const { return uv1.count != 0; }
    bool HasSkin() const { return skin.count != 0; }
    MeshPlacement* Placement() const { return placement.Get<MeshPlacement>(); }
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

// A vertex layout: its element table, stride and the meshes it takes.
class BufferType {
public:
    BufferType(uint32_t vertexStride) : stride(vertexStride) {}
    virtual ~BufferType() = default;
    virtual bool AcceptsMorph(const ModelMorph& morph) const { return false; }
    virtual bool AcceptsMesh(const ModelMesh& mesh) const { return false; }
    // Ends with kDeclEnd.
    virtual const platform::gpu::VertexElement* Elements() const = 0;
    virtual void FillMorph(uint8_t* destination, const ModelMorph& morph) const {}
    virtual void FillMesh(uint8_t* destination, const ModelMesh& mesh) const {}

    platform::gpu::VertexDeclaration* declaration = nullptr;
    uint32_t stride;
};

// The eight layouts in index order (Buffer_base ... Buffer_skin_morph).
BufferType* const* VertexLayouts();

// The mesh can be read whole: every array it has holds an entry per vertex,
// and its index and subset arrays are what it says.
bool MeshArraysFit(const ModelMesh& mesh);
bool MorphArraysFit(const ModelMorph& morph);

struct SharedBuffer {
    int32_t layout;
    platform::gpu::VertexBuffer* vertexBuffer;
    platform::gpu::IndexBuffer* indexBuffer;  // null for morph buffers
    uint32_t vertexCount;
    uint32_t indexCount;
};

// The content's meshes and morphs, in the order they were gathered.
struct RenderMeshList {
    std::vector<ModelMesh*> meshes;
    std::vector<ModelMorph*> morphs;
};

// The shared buffer table with its builds. device is the render device
// that failures are reported through (may be null).
class SharedBuffers {
public:
    ~SharedBuffers() { ReleaseSharedBuffers(); }

    void CreateVertexDeclarations(dx9::Device* owner, platform::gpu::Device* device);
    void ReleaseVertexDeclarations();
    void BuildStaticBuffers(dx9::Device* owner, platform::gpu::Device* device,
                            const RenderMeshList& list, size_t firstMesh);
    void BuildMorphBuffers(dx9::Device* owner, platform::gpu::Device* device,
                           const RenderMeshList& list, size_t firstMorph);
    void ReleaseSharedBuffers();
    // Builds for the meshes and morphs gathered since the last call.
    void UpdateSharedBuffers(dx9::Device* owner, platform::gpu::Device* device,
                             const RenderMeshList& list);

    std::vector<SharedBuffer> sharedBuffers;

private:
    size_t builtMeshes_ = 0;
    size_t builtMorphs_ = 0;
};

// The triangle batch's 28-byte vertex: three coordinate pairs and four bytes.
const platform::gpu::VertexElement* TriangleBatchElements();
// Its declaration and dynamic buffer.
void CreateTriangleBatch(dx9::Device* owner, platform::gpu::Device* device, TriangleBatch* batch);

}  // namespace render
