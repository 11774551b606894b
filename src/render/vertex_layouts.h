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
#include "runtime/content/model_mesh.h"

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
