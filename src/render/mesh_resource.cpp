#include "render/mesh_resource.h"

#include "platform/gpu/gpu.h"

namespace render {

void MeshResource::ReleaseGpu() {
    if (vertexBuffer != nullptr) vertexBuffer->Release();
    vertexBuffer = nullptr;
    if (indexBuffer != nullptr) indexBuffer->Release();
    indexBuffer = nullptr;
    pair.Release();
}

void MeshGpuBuffers::Create() {
    // Made once: a second build would leak the first buffers.
    if (build_ != nullptr && resource.vertexBuffer == nullptr) build_(owner_, resource);
}

}  // namespace render
