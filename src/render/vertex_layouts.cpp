/*
 * Packs model meshes and morphs into shared vertex and index buffers, grouped by vertex layout. A
 * layout decides which items it accepts, describes its vertex to the GPU and writes the
 * interleaved bytes. Declarations must be created before the build functions run, since a layout
 * without one places nothing. A build goes through the layouts, gathers accepted items into groups
 * of at most kMaxGroupVertices, makes buffers for each group and records in every item's placement
 * where it landed. Updating builds only what was added to the list since the last build.
 */
#include "render/vertex_layouts.h"

#include <cstring>

#include "platform/gpu/gpu.h"
#include "render/check_result.h"
#include "render/render_device.h"

namespace render {

namespace gpu = platform::gpu;

namespace {

using gpu::DeclType;
using gpu::DeclUsage;

// Stream and method are both 0: all fields come from one interleaved stream, so the offset alone
// places an element.
constexpr gpu::VertexElement E(uint16_t offset, DeclType type, DeclUsage usage, uint8_t index) {
    return {0, offset, type, 0, usage, index};
}

constexpr DeclType kF2 = DeclType::Float2;
constexpr DeclType kF3 = DeclType::Float3;
constexpr DeclType kF4 = DeclType::Float4;
constexpr DeclType kUb4 = DeclType::UByte4;
constexpr DeclType kUb4N = DeclType::UByte4N;
constexpr DeclUsage kPos = DeclUsage::Position;
constexpr DeclUsage kNrm = DeclUsage::Normal;
constexpr DeclUsage kCol = DeclUsage::Color;
constexpr DeclUsage kTex = DeclUsage::TexCoord;
constexpr DeclUsage kBi = DeclUsage::BlendIndices;
constexpr DeclUsage kBw = DeclUsage::BlendWeight;

// Each offset is the sum of the sizes before it: 12 for a Float3, 4 for the colour, 8 for a
// Float2. The last element ends at 36 + 8 = 44, the stride given to g_base. A change here needs
// the same change there and in FillMesh.
constexpr gpu::VertexElement kBaseElements[] = {E(0, kF3, kPos, 0),    E(12, kF3, kNrm, 0),
                                                E(24, kUb4N, kCol, 0), E(28, kF2, kTex, 0),
                                                E(36, kF2, kTex, 1),   gpu::kDeclEnd};
constexpr gpu::VertexElement kTangentElements[] = {
    E(0, kF3, kPos, 0),  E(12, kF3, kNrm, 0), E(24, kUb4N, kCol, 0), E(28, kF2, kTex, 0),
    E(36, kF2, kTex, 1), E(44, kF4, kTex, 2), gpu::kDeclEnd};
// Both texture coordinate sets read offset 28, so a shader that asks for set 1 gets set 0 and no
// bytes are spent on a second pair.
constexpr gpu::VertexElement kSkinElements[] = {
    E(0, kF3, kPos, 0),  E(12, kF3, kNrm, 0), E(24, kUb4N, kCol, 0), E(28, kF2, kTex, 0),
    E(28, kF2, kTex, 1), E(36, kUb4, kBi, 0), E(40, kUb4N, kBw, 0),  gpu::kDeclEnd};
constexpr gpu::VertexElement kSkin2Elements[] = {
    E(0, kF3, kPos, 0),  E(12, kF3, kNrm, 0), E(24, kUb4N, kCol, 0), E(28, kF2, kTex, 0),
    E(36, kF2, kTex, 1), E(44, kUb4, kBi, 0), E(48, kUb4N, kBw, 0),  gpu::kDeclEnd};
// Shares offset 28 between two sets as kSkinElements does. The tangent at 36 takes 16 bytes, so
// the blend data starts at 52.
constexpr gpu::VertexElement kSkinTangentElements[] = {
    E(0, kF3, kPos, 0),  E(12, kF3, kNrm, 0),  E(24, kUb4N, kCol, 0),
    E(28, kF2, kTex, 0), E(28, kF2, kTex, 1),  E(36, kF4, kTex, 2),
    E(52, kUb4, kBi, 0), E(56, kUb4N, kBw, 0), gpu::kDeclEnd};
constexpr gpu::VertexElement kSkinTangent2Elements[] = {
    E(0, kF3, kPos, 0),  E(12, kF3, kNrm, 0),  E(24, kUb4N, kCol, 0),
    E(28, kF2, kTex, 0), E(36, kF2, kTex, 1),  E(44, kF4, kTex, 2),
    E(60, kUb4, kBi, 0), E(64, kUb4N, kBw, 0), gpu::kDeclEnd};
// Sets 3 and 4 carry the target's position and normal beside the base's, so both shapes reach the
// shader in one vertex. There is no colour, which puts the uv pair at 24.
constexpr gpu::VertexElement kBaseMorphElements[] = {E(0, kF3, kPos, 0),  E(12, kF3, kNrm, 0),
                                                     E(24, kF2, kTex, 0), E(32, kF3, kTex, 3),
                                                     E(44, kF3, kTex, 4), gpu::kDeclEnd};
// Follows the order of FillMorph with its skinned fields: uv to 32, tangent to 48, blend data to
// 56, then two Float3 to 80.
constexpr gpu::VertexElement kSkinMorphElements[] = {
    E(0, kF3, kPos, 0),  E(12, kF3, kNrm, 0), E(24, kF2, kTex, 0),
    E(32, kF4, kTex, 2), E(48, kUb4, kBi, 0), E(52, kUb4N, kBw, 0),
    E(56, kF3, kTex, 3), E(68, kF3, kTex, 4), gpu::kDeclEnd};
constexpr gpu::VertexElement kTriangleBatchElements[] = {E(0, kF2, kTex, 0), E(8, kF2, kTex, 1),
                                                         E(16, kF2, kTex, 2), E(24, kUb4, kTex, 3),
                                                         gpu::kDeclEnd};

// Appends the bytes and moves past them.
template <typename T>
void Put(uint8_t*& p, const T& value) {
    // The step is sizeof(T), so a source type must be exactly as large as its element, or every
    // later field shifts. The byte copy also needs no alignment of p.
    memcpy(p, &value, sizeof(T));
    p += sizeof(T);
}

// Optional arrays may be empty or shorter than the vertex count. A missing entry becomes a
// value-initialised T, so the vertex still gets its full number of bytes.
template <typename T>
T At(const RelArray<T>& array, uint32_t i) {
    return i < array.count ? array[i] : T{};
}

// Slot 0 weighs what the other three leave of 255, as the processor path
// reads it; the stored byte is not consulted.
SkinVertex SkinAt(const RelArray<SkinVertex>& skin, uint32_t i) {
    SkinVertex v = At(skin, i);
    // A vertex beyond the array keeps what At gave it; going on would turn all-zero weights into a
    // full weight on slot 0.
    if (i >= skin.count) return v;
    // Weights 100, 50 and 0 in slots 1 to 3 leave 105 for slot 0. Weights 200, 100 and 0 give -45,
    // which is clamped to 0 because the cast alone would wrap it to 211.
    const int rest = 255 - v.weights[1] - v.weights[2] - v.weights[3];
    v.weights[0] = uint8_t(rest < 0 ? 0 : rest);
    return v;
}

// kNoSecondUv writes no second pair, while the other two reserve 8 bytes for it. Only the skinned
// layouts test for its presence when they accept a mesh.
enum SecondUv { kNoSecondUv, kSecondUvWhenPresent, kSecondUvAlways };

// A mesh layout: what it writes, in the element order.
class MeshLayout : public BufferType {
public:
    MeshLayout(uint32_t stride, const gpu::VertexElement* elements, bool tangent, bool skin,
               SecondUv secondUv)
        : BufferType(stride),
          elements_(elements),
          tangent_(tangent),
          skin_(skin),
          secondUv_(secondUv) {}

    // Tangents and skin must match exactly, and for skinned meshes the second uv set too, so no
    // mesh fits two mesh layouts. BuildStaticBuffers relies on this: it keeps no record of meshes
    // that an earlier layout took.
    bool AcceptsMesh(const ModelMesh& mesh) const override {
        if (!MeshArraysFit(mesh) || mesh.HasTangents() != tangent_ || mesh.HasSkin() != skin_)
            return false;
        if (!skin_) return true;
        if (mesh.boneCount > kMaxLayoutBones) return false;
        // Of two skinned layouts that differ only in the second set, one takes the meshes that
        // have it and the other those that lack it.
        return mesh.HasUv1() == (secondUv_ == kSecondUvAlways);
    }
    const gpu::VertexElement* Elements() const override { return elements_; }
    void FillMesh(uint8_t* destination, const ModelMesh& mesh) const override {
        // The writes for one vertex must add up to the stride, as FillMesh never realigns p: for
        // g_skin that is 12 + 12 + 4 + 8 + 4 + 4 = 44.
        uint8_t* p = destination;
        for (uint32_t i = 0; i < mesh.VertexCount(); ++i) {
            Put(p, mesh.positions[i]);
            Put(p, At(mesh.normals, i));
            Put(p, At(mesh.colours, i));
            Put(p, At(mesh.uv0, i));
            // Without a second set the pair is zero rather than left as the
            // buffer's old bytes.
            if (secondUv_ != kNoSecondUv) Put(p, At(mesh.uv1, i));
            if (tangent_) Put(p, At(mesh.tangents, i));
            if (skin_) Put(p, SkinAt(mesh.skin, i));
        }
    }

private:
    const gpu::VertexElement* elements_;
    bool tangent_;
    bool skin_;
    SecondUv secondUv_;
};

class MorphLayout : public BufferType {
public:
    MorphLayout(uint32_t stride, const gpu::VertexElement* elements, bool skinned)
        : BufferType(stride), elements_(elements), skinned_(skinned) {}

    bool AcceptsMorph(const ModelMorph& morph) const override {
        // Has to come first, because the base is dereferenced right after it.
        if (!MorphArraysFit(morph)) return false;
        const ModelMesh& base = *morph.Base();
        // Skin and tangents are not required here, since At fills in missing ones. A base with a
        // second uv set is refused, whereas the plain layout below accepts it and leaves that set
        // out.
        if (skinned_) return base.boneCount <= kMaxLayoutBones && !base.HasUv1();
        return !base.HasTangents() && !base.HasSkin();
    }
    const gpu::VertexElement* Elements() const override { return elements_; }
    void FillMorph(uint8_t* destination, const ModelMorph& morph) const override {
        // Positions and target arrays are indexed without the bounds test of At, so only morphs
        // that passed AcceptsMorph may come here.
        const ModelMesh& base = *morph.Base();
        uint8_t* p = destination;
        for (uint32_t i = 0; i < morph.vertexCount; ++i) {
            Put(p, base.positions[i]);
            Put(p, At(base.normals, i));
            Put(p, At(base.uv0, i));
            if (skinned_) {
                Put(p, At(base.tangents, i));
                Put(p, SkinAt(base.skin, i));
            }
            Put(p, morph.targetPositions[i]);
            Put(p, morph.targetNormals[i]);
        }
    }

private:
    const gpu::VertexElement* elements_;
    bool skinned_;
};

// The first argument is the stride and must equal the end of the last element in the table beside
// it. These objects also hold the declaration pointers, so all SharedBuffers objects share them.
MeshLayout g_base(44, kBaseElements, false, false, kSecondUvWhenPresent);
MeshLayout g_tangent(60, kTangentElements, true, false, kSecondUvWhenPresent);
MeshLayout g_skin(44, kSkinElements, false, true, kNoSecondUv);
MeshLayout g_skin2(52, kSkin2Elements, false, true, kSecondUvAlways);
MeshLayout g_skinTangent(60, kSkinTangentElements, true, true, kNoSecondUv);
MeshLayout g_skinTangent2(68, kSkinTangent2Elements, true, true, kSecondUvAlways);
MorphLayout g_baseMorph(56, kBaseMorphElements, false);
MorphLayout g_skinMorph(80, kSkinMorphElements, true);

// The position in this table is the layout index stored in each SharedBuffer. g_baseMorph stands
// before g_skinMorph so that a plain base gets the 56-byte vertex and not the 80-byte one.
BufferType* const kLayouts[kLayoutCount] = {&g_base,      &g_tangent,     &g_skin,
                                            &g_skin2,     &g_skinTangent, &g_skinTangent2,
                                            &g_baseMorph, &g_skinMorph};

// Writes one mesh's indices from position `base` of the buffer. Subset
// ranges and triangle numbers come from model data: a subset that leaves
// the mesh's index array, and a triangle that does, write nothing.
void WriteMeshIndices(uint16_t* out, uint32_t base, const ModelMesh& mesh) {
    const uint32_t meshIndices = mesh.indices.count;
    for (const MeshSubset& subset : mesh.subsets) {
        // The signs are tested before the casts, and the sum is made in 64 bits so that it cannot
        // wrap below the limit.
        if (subset.firstIndex < 0 || subset.indexCount < 0 ||
            uint64_t(subset.firstIndex) + uint64_t(subset.indexCount) > meshIndices) {
            continue;
        }
        const uint32_t first = uint32_t(subset.firstIndex);
        const uint32_t end = first + uint32_t(subset.indexCount);
        // The order holds triangle numbers of the whole mesh, not of the subset: number 5 copies
        // indices 15 to 17. The output still goes to the subset's own range.
        if (subset.triangleOrder.count != 0) {
            uint32_t at = first;
            for (uint32_t t : subset.triangleOrder) {
                // Entries beyond the subset's last full triangle are dropped, so the next subset's
                // range is not overwritten.
                if (at + 3 > end) break;
                // A skipped triangle does not advance the write position: later ones close the
                // gap, and the end of the range keeps the zeros set by the caller.
                if (uint64_t(t) * 3 + 3 > meshIndices) continue;
                for (uint32_t k = 0; k < 3; ++k)
                    out[base + at + k] = uint16_t(mesh.indices[3 * t + k]);
                at += 3;
            }
        } else {
            // Indices stay relative to the mesh's own vertices; the start of those vertices in the
            // shared buffer is kept apart, in the placement's firstVertex.
            for (uint32_t k = first; k < end; ++k) out[base + k] = uint16_t(mesh.indices[k]);
        }
    }
}

}  // namespace

BufferType* const* VertexLayouts() {
    return kLayouts;
}

const gpu::VertexElement* TriangleBatchElements() {
    return kTriangleBatchElements;
}

void SharedBuffers::CreateVertexDeclarations(dx9::Device* owner, gpu::Device* device) {
    for (int32_t k = 0; k < kLayoutCount; ++k) {
        BufferType* layout = kLayouts[k];
        // A declaration that exists is kept, so a repeated call makes only the missing ones.
        if (layout->declaration != nullptr || device == nullptr) continue;
        CheckResult(owner,
                    device->CreateVertexDeclaration(layout->Elements(), &layout->declaration),
                    "CreateVertexDeclaration");
    }
}

void SharedBuffers::ReleaseVertexDeclarations() {
    for (int32_t k = 0; k < kLayoutCount; ++k) {
        BufferType* layout = kLayouts[k];
        if (layout->declaration != nullptr) layout->declaration->Release();
        // Null lets CreateVertexDeclarations make it again; until then the build functions skip
        // this layout.
        layout->declaration = nullptr;
    }
}

namespace {

// A group whose buffer could not be made is not placed: its meshes or
// morphs lose what an earlier build gave them, which would name a buffer of
// the new table.
template <typename T>
void Unplace(const std::vector<T*>& group) {
    for (T* item : group) *item->Placement() = kNewPlacement;
}

}  // namespace

// Places the meshes from firstMesh on and only appends to sharedBuffers, so the buffer indices
// held by earlier meshes stay valid.
void SharedBuffers::BuildStaticBuffers(dx9::Device* owner, gpu::Device* device,
                                       const RenderMeshList& list, size_t firstMesh) {
    if (device == nullptr) return;
    const std::vector<ModelMesh*>& meshes = list.meshes;
    for (int32_t layoutIndex = 0; layoutIndex < kLayoutCount; ++layoutIndex) {
        const BufferType* layout = kLayouts[layoutIndex];
        if (layout->declaration == nullptr) {
            // No buffer of this layout can be drawn: its meshes stay unplaced.
            for (size_t m = firstMesh; m < meshes.size(); ++m) {
                if (layout->AcceptsMesh(*meshes[m])) *meshes[m]->Placement() = kNewPlacement;
            }
            continue;
        }
        size_t start = firstMesh;
        // Each pass fills one group, and the mesh that did not fit opens the next. With meshes of
        // 60, 60 and 30 percent of the limit, the first buffer holds one mesh and the second holds
        // two.
        for (;;) {
            std::vector<ModelMesh*> group;
            uint32_t vertexTotal = 0, indexTotal = 0;
            size_t m = start;
            for (; m < meshes.size(); ++m) {
                const ModelMesh& mesh = *meshes[m];
                // Meshes passed over here are not lost: every layout scans again from firstMesh.
                if (!layout->AcceptsMesh(mesh)) continue;
                // A mesh that no group can hold stays unplaced on its own;
                // the meshes after it still go on.
                if (mesh.VertexCount() > kMaxGroupVertices) continue;
                // A mesh over the limit by itself was skipped above, so the group already has
                // vertices when this breaks, and each pass moves forward.
                if (uint64_t(vertexTotal) + mesh.VertexCount() > kMaxGroupVertices) break;
                group.push_back(meshes[m]);
                vertexTotal += mesh.VertexCount();
                indexTotal += mesh.indices.count;
            }
            // Zero means that the scan reached the end of the list without finding a vertex to
            // place, so this layout is done.
            if (vertexTotal == 0) break;
            start = m;
            SharedBuffer entry = {layoutIndex, nullptr, nullptr, 0, 0};
            if (indexTotal != 0) {
                const gpu::Result r = device->CreateIndexBuffer(
                    indexTotal * 2, gpu::kUsageWriteOnly, gpu::Format::Index16, gpu::Pool::Default,
                    &entry.indexBuffer);
                CheckResult(owner, r, "CreateIndexBuffer");
                void* data = nullptr;
                // Lock is tried only on a buffer that was made. After a failure the loop goes on
                // with the next group, as start has already moved.
                if (r < 0 || entry.indexBuffer->Lock(0, 0, &data, 0) < 0) {
                    if (entry.indexBuffer != nullptr) entry.indexBuffer->Release();
                    Unplace(group);
                    continue;
                }
                auto* out = static_cast<uint16_t*>(data);
                // Index positions that no subset covers, or that WriteMeshIndices skips, then form
                // triangles of 0, 0, 0, which have no area.
                memset(out, 0, size_t(indexTotal) * 2);
                uint32_t running = 0;
                for (ModelMesh* mesh : group) {
                    mesh->Placement()->firstIndex = int32_t(running);
                    WriteMeshIndices(out, running, *mesh);
                    // Advances by the whole index array even where parts were skipped: after a
                    // mesh of 36 indices at 0, the next starts at 36.
                    running += mesh->indices.count;
                }
                entry.indexBuffer->Unlock();
            }
            entry.indexCount = indexTotal;
            entry.vertexCount = vertexTotal;
            const gpu::Result r =
                device->CreateVertexBuffer(vertexTotal * layout->stride, gpu::kUsageWriteOnly, 0,
                                           gpu::Pool::Default, &entry.vertexBuffer);
            CheckResult(owner, r, "CreateVertexBuffer");
            void* data = nullptr;
            // The index buffer may exist by now, so both are released, and Unplace also takes back
            // the firstIndex set above.
            if (r < 0 || entry.vertexBuffer->Lock(0, 0, &data, 0) < 0) {
                if (entry.vertexBuffer != nullptr) entry.vertexBuffer->Release();
                if (entry.indexBuffer != nullptr) entry.indexBuffer->Release();
                Unplace(group);
                continue;
            }
            auto* out = static_cast<uint8_t*>(data);
            memset(out, 0, size_t(vertexTotal) * layout->stride);
            uint32_t running = 0;
            // Read before push_back, so it is the slot this entry will get. A failed group adds no
            // entry and leaves no gap in the numbering.
            const int32_t bufferIndex = int32_t(sharedBuffers.size());
            for (ModelMesh* mesh : group) {
                MeshPlacement* placement = mesh->Placement();
                placement->bufferIndex = bufferIndex;
                // Counted in vertices, not bytes: vertex 100 of a 44-byte layout is written at
                // byte 4400.
                placement->firstVertex = int32_t(running);
                layout->FillMesh(out + size_t(running) * layout->stride, *mesh);
                running += mesh->VertexCount();
            }
            entry.vertexBuffer->Unlock();
            sharedBuffers.push_back(entry);
        }
    }
    // Meshes that could not be placed count as built too, so an update does not try them again
    // until ReleaseSharedBuffers resets the count. The test keeps a shorter list from lowering it.
    if (builtMeshes_ < meshes.size()) builtMeshes_ = meshes.size();
}

// Groups morphs as BuildStaticBuffers groups meshes, but makes no index buffer and leaves the
// entry's index count at 0.
void SharedBuffers::BuildMorphBuffers(dx9::Device* owner, gpu::Device* device,
                                      const RenderMeshList& list, size_t firstMorph) {
    if (device == nullptr) return;
    const std::vector<ModelMorph*>& morphs = list.morphs;
    // A morph of a plain base fits both morph layouts: it goes to the first,
    // rather than into a second buffer that its placement would then name.
    std::vector<bool> placed(morphs.size(), false);
    for (int32_t layoutIndex = 0; layoutIndex < kLayoutCount; ++layoutIndex) {
        const BufferType* layout = kLayouts[layoutIndex];
        if (layout->declaration == nullptr) {
            // Its morphs stay unplaced, unless a layout before it took them
            // (one after it may still).
            for (size_t m = firstMorph; m < morphs.size(); ++m) {
                if (!placed[m] && layout->AcceptsMorph(*morphs[m])) {
                    *morphs[m]->Placement() = kNewPlacement;
                }
            }
            continue;
        }
        size_t start = firstMorph;
        for (;;) {
            std::vector<ModelMorph*> group;
            uint32_t vertexTotal = 0;
            size_t m = start;
            for (; m < morphs.size(); ++m) {
                const ModelMorph& morph = *morphs[m];
                if (placed[m] || !layout->AcceptsMorph(morph)) continue;
                if (morph.vertexCount > kMaxGroupVertices) continue;
                if (uint64_t(vertexTotal) + morph.vertexCount > kMaxGroupVertices) break;
                group.push_back(morphs[m]);
                // Set on grouping rather than after the upload: if the buffer fails, the morph
                // stays unplaced and is not offered to a later layout.
                placed[m] = true;
                vertexTotal += morph.vertexCount;
            }
            if (vertexTotal == 0) break;
            start = m;
            SharedBuffer entry = {layoutIndex, nullptr, nullptr, vertexTotal, 0};
            const gpu::Result r =
                device->CreateVertexBuffer(vertexTotal * layout->stride, gpu::kUsageWriteOnly, 0,
                                           gpu::Pool::Default, &entry.vertexBuffer);
            CheckResult(owner, r, "CreateVertexBuffer");
            void* data = nullptr;
            if (r < 0 || entry.vertexBuffer->Lock(0, 0, &data, 0) < 0) {
                if (entry.vertexBuffer != nullptr) entry.vertexBuffer->Release();
                Unplace(group);
                continue;
            }
            auto* out = static_cast<uint8_t*>(data);
            uint32_t running = 0;
            const int32_t bufferIndex = int32_t(sharedBuffers.size());
            for (ModelMorph* morph : group) {
                morph->Placement()->bufferIndex = bufferIndex;
                morph->Placement()->firstVertex = int32_t(running);
                layout->FillMorph(out + size_t(running) * layout->stride, *morph);
                running += morph->vertexCount;
            }
            entry.vertexBuffer->Unlock();
            sharedBuffers.push_back(entry);
        }
    }
    if (builtMorphs_ < morphs.size()) builtMorphs_ = morphs.size();
}

// Zeroing the counts makes the next update build everything from the first item. Placements are
// not touched here and name the old buffers until that build.
void SharedBuffers::ReleaseSharedBuffers() {
    for (SharedBuffer& entry : sharedBuffers) {
        if (entry.vertexBuffer != nullptr) entry.vertexBuffer->Release();
        if (entry.indexBuffer != nullptr) entry.indexBuffer->Release();
    }
    sharedBuffers.clear();
    builtMeshes_ = 0;
    builtMorphs_ = 0;
}

void SharedBuffers::UpdateSharedBuffers(dx9::Device* owner, gpu::Device* device,
                                        const RenderMeshList& list) {
    if (device == nullptr) return;
    // When the list grows from 10 to 12 meshes, only meshes 10 and 11 are built, into new buffers.
    // A list that did not grow builds nothing.
    const size_t meshes = builtMeshes_, morphs = builtMorphs_;
    if (list.meshes.size() > meshes) BuildStaticBuffers(owner, device, list, meshes);
    if (list.morphs.size() > morphs) BuildMorphBuffers(owner, device, list, morphs);
}

void CreateTriangleBatch(dx9::Device* owner, gpu::Device* device, TriangleBatch* batch) {
    if (device == nullptr) return;
    CheckResult(owner, device->CreateVertexDeclaration(kTriangleBatchElements, &batch->declaration),
                "CreateVertexDeclaration");
    // A buffer that exists is kept. Capacity counts vertices, and the dynamic usage suits contents
    // that are rewritten often.
    if (batch->vertexBuffer == nullptr)
        CheckResult(owner,
                    device->CreateVertexBuffer(batch->capacity * dx9::kTriangleVertexSize,
                                               gpu::kUsageDynamic | gpu::kUsageWriteOnly, 0,
                                               gpu::Pool::Default, &batch->vertexBuffer),
                    "CreateVertexBuffer");
}

}  // namespace render
