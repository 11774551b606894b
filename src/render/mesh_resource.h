// Vertex and index buffers that a part builds for itself (a breakable or a
// rebuilt mesh) rather than taking from the shared buffers, and the scene
// render objects that make such buffers with the device.
#pragma once

#include "render/alloc_object.h"
#include "render/render_device.h"
#include "render/render_namespace.h"

namespace render {

struct MeshResource {
    platform::gpu::VertexBuffer* vertexBuffer = nullptr;
    platform::gpu::IndexBuffer* indexBuffer = nullptr;
    ResourcePair pair;

    // Releases whichever of the three exist.
    void ReleaseGpu();
};

// A scene render object owning a mesh resource: its build runs whenever
// the device's resources are made, and the resource goes with them.
class MeshGpuBuffers : public AllocObject {
public:
    // Fills the resource's buffers (the owner's own layout).
    using Build = void (*)(void* owner, MeshResource& resource);

    MeshGpuBuffers(Build build, void* owner) : build_(build), owner_(owner) {}
    ~MeshGpuBuffers() override { Release(); }

    void Create() override;
    void Release() { resource.ReleaseGpu(); }
    void ReleaseDeviceResources() override { Release(); }
    void RestoreDeviceResources() override { Create(); }

    MeshResource resource;

private:
    Build build_;
    void* owner_;
};

}  // namespace render
