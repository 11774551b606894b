/*
 * Builds the mesh record that stands for a broken model's geometry, and binds it to the data a
 * part is drawn from. The vertex and index streams are not copied: the block holds 32-bit
 * distances from its own fields to the state's arrays and the model's materials. The block must
 * therefore not be moved or copied bytewise, and those arrays must stay in place while it is used.
 */
#include "render/breakable_render_part.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "geometry/physics/breakable_mesh.h"
#include "render/model_part.h"
#include "runtime/base/mspace.h"

namespace render {

namespace {

// The header's offsets are plain numbers; these checks tie them to the structs, each piece
// starting where the one before ends (124 + 24 = 148, 148 + 48 = 196, 196 + 12 = 208).
static_assert(kBreakableBoundsOffset == sizeof(ModelMesh));
static_assert(kBreakableFrameOffset == kBreakableBoundsOffset + sizeof(MeshAttachPoint));
static_assert(kBreakablePlacementOffset == kBreakableFrameOffset + sizeof(AttachFrame));
static_assert(kBreakableBlockHeader == kBreakablePlacementOffset + sizeof(MeshPlacement));
static_assert(kBreakableSubsetSize == sizeof(MeshSubset));
static_assert(offsetof(MaterialRecord, slots) + 3 * sizeof(RelOffset) == kMaterialRebuildWord);

// The RelOffset from field to target, when it fits.
bool Link(RelOffset& field, const void* target) {
    if (target == nullptr) {
        field.Clear();
        return true;
    }
    const int64_t d =
        int64_t(reinterpret_cast<intptr_t>(target)) - int64_t(reinterpret_cast<intptr_t>(&field));
    // A stored 0 means no link, so a distance of 0 cannot be expressed and counts as a failure.
    if (d < INT32_MIN || d > INT32_MAX || d == 0) return false;
    field.value = int32_t(d);
    return true;
}

template <typename T, typename U>
bool LinkArray(RelArray<T>& field, const U* items, int32_t count) {
    field.count = uint32_t(count);
    // An empty stream gets a null link whatever its data pointer holds.
    return Link(field.items, count > 0 ? items : nullptr);
}

}  // namespace

ModelMesh* BuildBreakableMeshBlock(const BreakableMeshState& state, ModelData* modelData) {
    const int32_t ranges = state.drawRanges.count;
    // Summed in 64 bits so that a large count cannot wrap before the check; three ranges take 208
    // + 3 * 48 = 352 bytes.
    const uint64_t size = uint64_t(kBreakableBlockHeader) + uint64_t(kBreakableSubsetSize) * ranges;
    if (ranges < 0 || size > uint64_t(INT32_MAX) || modelData == nullptr) return nullptr;
    // Checked before anything is allocated, so the subset loop can index the materials directly.
    for (const DrawRange& r : state.drawRanges) {
        if (r.material < 0 || uint32_t(r.material) >= modelData->materials.count) return nullptr;
    }
    auto* block = static_cast<uint8_t*>(MemResize(nullptr, size_t(size)));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, size_t(size));
    auto* mesh = reinterpret_cast<ModelMesh*>(block);
    auto* bounds = reinterpret_cast<MeshAttachPoint*>(block + kBreakableBoundsOffset);
    auto* frame = reinterpret_cast<AttachFrame*>(block + kBreakableFrameOffset);
    auto* placement = reinterpret_cast<MeshPlacement*>(block + kBreakablePlacementOffset);
    auto* subsets = reinterpret_cast<MeshSubset*>(block + kBreakableBlockHeader);

    bounds->joint = -1;
    bounds->position[0] = state.centre.x;
    bounds->position[1] = state.centre.y;
    bounds->position[2] = state.centre.z;
    bounds->radius = state.radius;
    frame->halfLengths[0] = state.halfExtents.x;
    frame->halfLengths[1] = state.halfExtents.y;
    frame->halfLengths[2] = state.halfExtents.z;
    std::memcpy(frame->axes, state.rotation, sizeof(frame->axes));
    bounds->frame.Set(frame);
    *placement = {-1, -1, 0};
    mesh->placement.Set(placement);
    mesh->attachPoints.Set(1, bounds);
    mesh->subsets.Set(uint32_t(ranges), ranges > 0 ? subsets : nullptr);
    // Targets inside the block are always in reach, but these streams are separate allocations
    // that may lie more than 2 GB away, so each link can fail.
    bool ok = LinkArray(mesh->positions, state.positions.data, state.positions.count) &&
              LinkArray(mesh->normals, state.normals.data, state.normals.count) &&
              LinkArray(mesh->uv0, state.texCoords.data, state.texCoords.count) &&
              LinkArray(mesh->indices, state.indices.data, state.indices.count);
    for (int32_t i = 0; ok && i < ranges; ++i) {
        const DrawRange& r = state.drawRanges[i];
        MeshSubset& s = subsets[i];
        s.firstIndex = r.firstIndex;
        s.indexCount = r.indexCount;
        s.lowestVertex = 0;
        // Each subset claims the whole vertex stream, not just the vertices its indices use.
        s.vertexCount = state.positions.count;
        ok = Link(s.material, &modelData->materials[uint32_t(r.material)]);
    }
    if (!ok) {
        MemFree(block);
        return nullptr;
    }
    return mesh;
}

void ClearRebuildWords(ModelData* modelData) {
    if (modelData == nullptr) return;
    // The fourth texture slot's link.
    for (MaterialRecord& m : modelData->materials) m.slots[3].Clear();
}

void BindBreakablePart(PartRenderData& data, void* instance, const ModelMesh* mesh,
                       ModelData* modelData, DrawParams* modelParams, const DrawParams* defaults,
                       const Transform34f* root) {
    data.Clear();
    data.kind = 0;
    data.instance = instance;
    data.mesh = mesh;
    data.resource = modelData;
    if (modelParams != nullptr) {
        // Borrowed parameters leave the ownership flag unset; it is raised only for the copy
        // allocated below. If that allocation fails, Setup still runs, without parameters from
        // here.
        data.drawParams = modelParams;
    } else if (auto* own = new (std::nothrow) DrawParams) {
        if (defaults != nullptr) *own = *defaults;
        data.drawParams = own;
        data.flags |= kPartOwnsDrawParams;
    }
    data.Setup();
    data.bones = root;
}

}  // namespace render
