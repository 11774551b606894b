// Drawing one subset of a model mesh. Meshes placed in the shared buffers
// draw straight from them (kind 0: static, or skinned and morphed by the
// vertex program); the others, and meshes skinned or morphed on the
// processor, are expanded triangle by triangle into the device's 60-byte
// mesh batch. The kind's bits: 1 vertices from processor memory, 2 skinned
// there, 4 morphed there; any other kind than 0, 1, 3, 5 and 7 copies as
// kind 1 does.
//
// Everything a subset names is model data: its index and vertex ranges and
// every index it reads are checked against the mesh, palette slots against
// the palette, palette entries against the part's bones. A bad subset is
// skipped (and said once); a bad slot or bone takes the identity.
#pragma once

#include <cstdint>

#include "platform/gpu/gpu_types.h"
#include "render/draw_batch.h"
#include "render/render_namespace.h"
#include "render/shader_package.h"
#include "runtime/content/model_mesh.h"

namespace render {

namespace dx9 {
class Device;
}
struct Camera;
struct PartRenderData;

// Vertex kind bits.
constexpr int32_t kVertexProcessor = 1;
constexpr int32_t kVertexSkinned = 2;
constexpr int32_t kVertexMorphed = 4;

// The mesh batch: the device's third batch, of 60-byte vertices.
using MeshBatch = DrawBatch;
constexpr int32_t kMeshBatchIndex = 2;
constexpr uint32_t kMeshBatchFvf = 0x200352;
struct MeshBatchVertex {
    float position[3];
    float normal[3];
    uint32_t colour;  // 0 when the mesh has none
    float uv0[2];
    float uv1[2];      // not written when the mesh has none
    float tangent[4];  // not written when the mesh has none
};
static_assert(sizeof(MeshBatchVertex) == 60);
MeshBatch& MeshBatchOf(dx9::Device& device);

// What the vertex program's "mWorld" holds: 192 registers, three per bone.
constexpr uint32_t kWorldBones = 64;
// Bones a palette upload stages at most.
constexpr uint32_t kWorldStagingBones = 256;

// Where the processor paths keep their per-vertex results between draws:
// grown to the largest subset drawn, never shrunk.
struct MeshScratch {
    float* data = nullptr;
    size_t floats = 0;

    MeshScratch() = default;
    ~MeshScratch();
    MeshScratch(const MeshScratch&) = delete;
    MeshScratch& operator=(const MeshScratch&) = delete;
    // Room for n floats; null when memory runs out.
    float* Reserve(size_t n);
};

// Draws one subset by kind. part gives the bones and the morph list (may
// be null: no skinning, no morphing). False when nothing was drawn.
bool DrawSubset(dx9::Device& device, const ModelMesh& mesh, const MeshSubset& subset, int32_t kind,
                const PartRenderData* part);
// What DrawSubset checks of the mesh first: every per-vertex array covers
// its vertices. A caller drawing many subsets of one mesh checks it once
// and draws kind 0 with DrawPlacedSubset.
bool MeshVertexArraysFit(const ModelMesh& mesh);
// DrawSubset of kind 0 for a mesh whose arrays fit.
bool DrawPlacedSubset(dx9::Device& device, const ModelMesh& mesh, const MeshSubset& subset);
// Kind 1 for a mesh without shared buffers, else kind 0.
bool DrawMeshSubset(dx9::Device& device, const ModelMesh& mesh, const MeshSubset& subset,
                    const PartRenderData* part);
// A subset of a morph's base mesh: kind 0 draws the base mesh's indices over
// the morph's own vertex buffer; any other kind draws the base mesh as
// DrawMeshSubset does.
bool DrawSubsetWithFlag(dx9::Device& device, const ModelMorph& morph, const MeshSubset& subset,
                        int32_t kind, const PartRenderData* part);

// The "mWorld" entry of each program the mesh drawing serves.
enum class WorldCaller { MeshInstance, Refraction, ShadowMask, Occlusion };
const shaderPackage::ShaderConstant& WorldConstant(const shaderPackage::ShaderLink& link,
                                                   WorldCaller caller);

// Sets the world-matrix constant of the bound vertex program: identity for
// vertices skinned on the processor (kind bit 2: already in world space),
// the subset's palette of bones for a program that skins, else the
// camera's object matrix. A palette longer than the constant holds is cut
// (said once); a slot or bone that is not there uploads the identity.
void UploadWorldMatrices(const Camera& camera, dx9::Device& device, bool gpuSkinned, int32_t kind,
                         const shaderPackage::ShaderConstant& constant, const MeshSubset& subset,
                         const PartRenderData* part);

void BindVertexShader(const shaderPackage::ShaderLink& link, platform::gpu::Device* device);
void BindPixelShader(const shaderPackage::ShaderLink& link, platform::gpu::Device* device);

// Skins and morphs vertex v of the mesh as the processor paths do:
// positions and normals after the part's morph list (kind bit 4), then
// the palette's bones (kind bit 2). tangent keeps its w. Exposed for the
// benchmarks and the checks against an outside reference.
void ProcessVertex(const ModelMesh& mesh, const MeshSubset& subset, const PartRenderData* part,
                   int32_t kind, uint32_t v, float position[3], float normal[3], float tangent[4]);

}  // namespace render
