// Feeds arbitrary bytes as a model element block to the load check, then
// draws every subset of every mesh that passed with every vertex kind on a
// recording device, and uploads its bone palette: whatever the block's
// ranges, indices, palettes and placements say, the drawing reads only
// the block's arrays and the batch's room.
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/camera.h"
#include "render/mesh_drawing.h"
#include "render/model_part.h"
#include "render/render_device.h"
#include "runtime/content/model_data.h"
#include "support/recording_device.h"

using namespace render;

namespace {

constexpr uint32_t kBones = 72;
constexpr uint32_t kCapacity = 256;

struct Drawing {
    render_test::RecordingDevice recorder;
    render_test::MemoryVertexBuffer batchBuffer{kCapacity * sizeof(MeshBatchVertex)};
    std::vector<uint8_t> scratch = std::vector<uint8_t>(dx9::kScratchSize);
    dx9::Device owner;
    Transform34f bones[kBones];
    Camera camera;

    Drawing() {
        owner.device = &recorder;
        owner.scratch = scratch.data();
        MeshBatch& batch = MeshBatchOf(owner);
        batch.device = &owner;
        batch.capacity = kCapacity;
        batch.vertexSize = sizeof(MeshBatchVertex);
        batch.fvf = kMeshBatchFvf;
        batch.vertexBuffer = &batchBuffer;
        for (Transform34f& b : bones) {
            b.axes.axisX = {0.0f, 1.0f, 0.0f};
            b.axes.axisY = {-1.0f, 0.0f, 0.0f};
            b.axes.axisZ = {0.0f, 0.0f, 1.0f};
            b.translation = {1.0f, 2.0f, 3.0f};
        }
        // Buffers the recorder never touches: only their counts are read.
        owner.sharedBuffers.sharedBuffers = {
            {0, reinterpret_cast<platform::gpu::VertexBuffer*>(16),
             reinterpret_cast<platform::gpu::IndexBuffer*>(32), 1000, 3000},
            {6, reinterpret_cast<platform::gpu::VertexBuffer*>(48), nullptr, 1000, 0}};
    }
    ~Drawing() {
        owner.sharedBuffers.sharedBuffers.clear();
        owner.device = nullptr;
        owner.scratch = nullptr;
        MeshBatchOf(owner).vertexBuffer = nullptr;
    }
};

volatile uint32_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // Blocks are read into 8-byte aligned memory.
    std::vector<uint64_t> words((size + 7) / 8 + 1, 0);
    memcpy(words.data(), data, size);
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    if (!ModelData::Check(bytes, static_cast<uint32_t>(size))) return 0;
    static Drawing drawing;
    auto* block = reinterpret_cast<ModelData*>(bytes);
    uint32_t sum = 0;
    for (const ModelMesh& mesh : block->meshes) {
        PartRenderData part;
        part.mesh = &mesh;
        part.bones = drawing.bones;
        part.jointCount = int32_t(kBones);
        for (const MeshSubset& subset : mesh.subsets) {
            for (int32_t kind = 0; kind < 8; ++kind) {
                MeshBatch& batch = MeshBatchOf(drawing.owner);
                batch.first = batch.pending = 0;
                sum += DrawSubset(drawing.owner, mesh, subset, kind, &part);
                drawing.recorder.draws.clear();
                UploadWorldMatrices(drawing.camera, drawing.owner, kind == 0, kind,
                                    shaderPackage::ShaderConstant{12, -1, "mWorld"}, subset, &part);
            }
            sum += DrawMeshSubset(drawing.owner, mesh, subset, &part);
        }
    }
    g_sink = sum;
    return 0;
}
