/*
 * Holds the state a drawable part carries between frames and the rules for who frees it. A
 * ModelPart is reset, bound to a block and a definition, advanced with time and finally released;
 * the base Release frees what plain mesh parts can own as well. World positions are worked out on
 * demand: attach points through the part's own joint array, spheres and light points through Place
 * with frames the caller passes in. Missing meshes, definitions or frames give false or a fallback
 * position. The last two functions put a run-time texture into a block's texture slot and free it.
 */
#include "render/model_part.h"

#include <cmath>

#include "geometry/decal_set.h"
#include "render/mesh_resource.h"
#include "render/render_instance.h"
#include "render/texture_combo.h"
#include "runtime/base/mspace.h"

namespace render {

namespace {

// A lingering part starts again this long after its period ran out.
constexpr double kLingerRestart = 2.0;

Vector3d FromFloats(const float (&p)[3]) {
    return {double(p[0]), double(p[1]), double(p[2])};
}

const MaterialRecord* MaterialAt(const ModelData* block, int32_t index) {
    if (block == nullptr || index < 0 || uint32_t(index) >= block->materials.count) return nullptr;
    return &block->materials[uint32_t(index)];
}

}  // namespace

void DrawParams::SetOpacity(float x) {
    opacity = x;
    if (x < 1.0f)
        flags |= kDrawTranslucent;
    else
        flags &= ~kDrawTranslucent;
}

void DrawParams::SetTint(float x) {
    flags |= kDrawTint;
    tint = x;
}

// Of the flags only the valid bit is taken over, so the opacity, tint and static bits stay as they
// were; a source without a valid sample clears the bit here.
void DrawParams::CopyColour(const DrawParams& source) {
    for (int k = 0; k < 3; ++k) {
        sampleColour0[k] = source.sampleColour0[k];
        sampleColour1[k] = source.sampleColour1[k];
        sampleDirection[k] = source.sampleDirection[k];
        samplePosition[k] = source.samplePosition[k];
    }
    flags = (flags & ~kDrawSampleValid) | (source.flags & kDrawSampleValid);
}

// Nothing is freed: the assignment overwrites the pointers, so whatever the part owns has to go
// through Release first.
void PartRenderData::Clear() {
    const int32_t flagged = firstFlagged, blended = firstBlended;
    *this = PartRenderData();
    firstFlagged = flagged;
    firstBlended = blended;
}

void PartRenderData::Setup() {
    if (mesh == nullptr) return;
    for (const MeshSubset& subset : mesh->subsets) {
        const auto* material = subset.material.Get<const MaterialRecord>();
        if (material != nullptr && (material->flags & kMaterialSpecial) != 0)
            flags |= kPartSpecialMaterials;
    }
    // Bound again: the list of the last binding goes.
    MemFree(morphList);
    morphList = nullptr;
    const uint32_t targets = mesh->array16.count;
    if (targets == 0 || targets > 0xFFFFFF) return;
    morphList = static_cast<MorphList*>(MemResize(nullptr, MorphList::Size(int32_t(targets))));
    if (morphList == nullptr) return;
    morphList->count = 0;
    morphList->capacity = int32_t(targets);
}

bool PartRenderData::GetPointPosition(int32_t i, Vector3d& out) const {
    if (mesh == nullptr || i < 0 || uint32_t(i) >= mesh->attachPoints.count) return false;
    const MeshAttachPoint& point = mesh->attachPoints[uint32_t(i)];
    out = FromFloats(point.position);
    const int32_t joint = point.joint < 0 ? 0 : point.joint;
    // Without joints, or with a joint past the end, the point stays in mesh space and the call
    // still succeeds.
    if (joints != nullptr && joint < jointCount) joints[joint].TransformPointDouble(out);
    return true;
}

bool PartRenderData::GetAttachPoint(int32_t i, double scale, Vector3d& position,
                                    double& radius) const {
    if (!GetPointPosition(i, position)) return false;
    radius = double(mesh->attachPoints[uint32_t(i)].radius) * scale;
    return true;
}

bool PartRenderData::GetAttachFrame(int32_t i, Vector3d (&corners)[8]) const {
    Vector3d centre;
    if (!GetPointPosition(i, centre)) return false;
    const MeshAttachPoint& point = mesh->attachPoints[uint32_t(i)];
    const auto* frame = point.frame.Get<const AttachFrame>();
    if (frame == nullptr) return false;
    const int32_t joint = point.joint < 0 ? 0 : point.joint;
    const Transform3d* bone = joints != nullptr && joint < jointCount ? &joints[joint] : nullptr;
    Vector3d axis[3];
    for (int a = 0; a < 3; ++a) {
        axis[a] = FromFloats(frame->axes[a]);
        if (bone != nullptr) bone->axes.RotateVector(axis[a]);
        axis[a].Scale(frame->halfLengths[a]);
    }
    for (int k = 0; k < 8; ++k) {
        Vector3d c = centre;
        for (int a = 0; a < 3; ++a) {
            // Bit 2 belongs to axis 0 and bit 0 to axis 2: k = 5 (binary 101) gives centre + A - B
            // + C.
            const bool plus = (k & (4 >> a)) != 0;
            Vector3d step = axis[a];
            if (!plus) step.Scale(-1.0);
            c.Add(step);
        }
        corners[k] = c;
    }
    return true;
}

void PartRenderData::Release() {
    delete decals;
    decals = nullptr;
    if (meshBuffers != nullptr) {
        meshBuffers->ReleaseGpu();
        delete meshBuffers;
        meshBuffers = nullptr;
    }
    // Without the flag the block belongs to someone else; for a ModelPart it is the embedded
    // ownParams, which must not be deleted.
    if ((flags & kPartOwnsDrawParams) != 0) {
        delete drawParams;
        drawParams = nullptr;
        flags &= ~kPartOwnsDrawParams;
    }
    if (morphList != nullptr) {
        MemFree(morphList);
        morphList = nullptr;
    }
}

void ModelPart::Reset() {
    Clear();
    ownParams.Init();
    drawParams = &ownParams;
    visible = cycling = wrapped = repeats = followsBone = 1;
    finished = lingers = litOnce = 0;
    colourSet = valueSet = 0;
    for (int c = 0; c < 3; ++c) {
        tint[c] = 1.0f;
        additive[c] = 0.0f;
    }
    value = 1.0f;
    time = endTime = 0.0;
    link = nullptr;
    releaseLink = nullptr;
    instance = nullptr;
    definitionOwner = nullptr;
    definition = nullptr;
    zones = nullptr;
    index = -1;
    local.SetScaledIdentity(1.0);
}

bool ModelPart::Bind(const SkeletonData* owner, ModelData* block, int32_t definitionIndex) {
    definitionOwner = owner;
    // Retained before the old block is released: when both are the same block, the reverse order
    // could drop its last reference.
    RetainModelData(block);
    ReleaseModelData(resource);
    resource = block;
    index = definitionIndex;
    definition = nullptr;
    // A failed bind still holds the block and the index; only the definition stays null.
    if (owner == nullptr || definitionIndex < 0 ||
        uint32_t(definitionIndex) >= owner->renderParts.count)
        return false;
    definition = &owner->renderParts[uint32_t(definitionIndex)];
    for (const RenderPartSubset& subset : definition->subsets) {
        const MaterialRecord* material = MaterialAt(block, subset.material);
        if (material != nullptr && (material->flags & kMaterialSpecial) != 0)
            flags |= kPartSpecialMaterials;
    }
    return true;
}

void ModelPart::AdvanceTime(double dt) {
    const double period = definition != nullptr ? double(definition->period) : 0.0;
    time += dt;
    if (definition != nullptr && definition->loop != 0 && cycling != 0) {
        if (!(period > 0.0)) {
            time = 0.0;
            return;
        }
        if (time > period) {
            // Whole periods are taken off at once, so a long frame keeps its phase: period 2 and
            // time 5 give n = 2 and time 1.
            const double n = std::trunc(time / period);
            wrapped = 1;
            time -= n * period;
            if (repeats == 0) {
                // With period 2 and endTime 0, the first wrap gives -2, which is not below -2, and
                // the second gives -4 and finishes the part.
                endTime -= n * period;
                if (endTime < -period) finished = 1;
            }
        }
        return;
    }
    if (lingers != 0) {
        if (time > period + kLingerRestart) time = 0.0;
    } else if (time > period || !(period > 0.0)) {
        finished = 1;
    }
}

// The link wins over the bone, and needs both the part's pointer and a frame from the caller;
// local is then applied inside the link's space. On a bone local is ignored, and with no root
// frame either the point comes back untransformed.
Vector3d ModelPart::Place(const float (&point)[3], const PartOwnerFrames& owner) const {
    Vector3d p = FromFloats(point);
    if (link != nullptr && owner.link != nullptr) {
        local.TransformPointDouble(p);
        owner.link->TransformPointDouble(p);
        return p;
    }
    if (followsBone != 0) {
        const int32_t joint = definition != nullptr ? definition->joint : -1;
        const Transform3d* frame = owner.root;
        if (joint >= 0 && joint < owner.jointCount && owner.joints != nullptr)
            frame = &owner.joints[joint];
        if (frame != nullptr) frame->TransformPointDouble(p);
        return p;
    }
    local.TransformPointDouble(p);
    return p;
}

void ModelPart::GetBoundingSphere(const PartOwnerFrames& owner, Vector3d& centre,
                                  double& radius) const {
    if (definition == nullptr) {
        centre = owner.root != nullptr ? owner.root->translation : local.translation;
        radius = 0.0;
        return;
    }
    centre = Place(definition->centre, owner);
    radius = double(definition->radius) * owner.scale;
}

Vector3d ModelPart::GetLightPoint(const PartOwnerFrames& owner) const {
    const auto* reference = definitionOwner != nullptr
                                ? definitionOwner->referencePoint.Get<const ReferencePoint>()
                                : nullptr;
    if (reference != nullptr) return Place(reference->position, owner);
    if (definition != nullptr) return Place(definition->lightPoint, owner);
    return owner.root != nullptr ? owner.root->translation : local.translation;
}

void ModelPart::AssignZone(int32_t zone) {
    // The list is made even for -1, so an empty list differs from null; an existing list is added
    // to, not replaced.
    if (zones == nullptr) zones = new baseArray<int32_t>;
    if (zone >= 0) zones->Add(zone);
}

void ModelPart::ReleaseAll() {
    ReleaseModelData(resource);
    delete zones;
    zones = nullptr;
    // The link is untyped here, so only the function that came with it can drop the count.
    // Clearing both keeps the destructor from dropping it twice after an explicit call.
    if (link != nullptr && releaseLink != nullptr) releaseLink(link);
    link = nullptr;
    releaseLink = nullptr;
    lights.clear();
    PartRenderData::Release();
}

bool SetSubsetTexture(ModelData* block, TextureBinding& binding) {
    if (block == nullptr || binding.combo == nullptr || binding.slot < 0 ||
        uint32_t(binding.slot) >= block->textureSlots.count)
        return false;
    TextureCombo* combo = binding.combo;
    if (combo->handle.ready == 0) combo->RestoreDeviceResources();
    if (combo->handle.texture == nullptr) return false;
    // A handle that already names this combo is kept, so binding again takes no new one. The slot
    // is untouched until every check has passed.
    if (binding.handle.Get() != &combo->handle && !binding.handle.Set(&combo->handle)) return false;
    TextureSlot& slot = block->textureSlots[uint32_t(binding.slot)];
    slot.flags &= ~kTextureSlotPackaged;
    slot.texture = binding.handle.handle;
    slot.linkedTexture = 0;
    return true;
}

void ReleaseTextureBinding(TextureBinding& binding) {
    // The handle points into the combo, so it is cleared before the combo goes.
    binding.handle.Clear();
    if (binding.combo != nullptr) binding.combo->Destroy();
    binding.combo = nullptr;
    binding.applied = 0;
}

}  // namespace render
