// The render data of a model's parts with the shared draw parameters, the
// part states, the render parts, the material states and what scripts show
// and hide of a model.
#include <cmath>
#include <cstring>
#include <new>

#include "geometry/shape_mesh_block.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "model/render/part_state_record.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/mspace.h"

namespace model {

namespace {

// Compares bytes, so case matters. Two empty texts are equal without their data pointers being
// read.
bool SameText(TextRef a, TextRef b) {
    return a.length == b.length &&
           (a.length == 0 || std::memcmp(a.data, b.data, size_t(a.length)) == 0);
}

// The shapes of the part states are placed by the float joints; a resize
// moves the array, so every state is pointed at it again.
void SizeFloatJoints(ModelInstance& model) {
    // One entry more than there are joints, for the root: 20 joints need 21 entries. If the size
    // already fits, nothing moves and the shapes keep their pointers.
    const int32_t joints = model.evaluator != nullptr ? model.evaluator->JointCount() : 0;
    if (model.floatJoints.count == joints + 1) return;
    model.floatJoints.clear();
    if (model.floatJoints.Grow(joints + 1) < 0) return;
    Transform34f identity;
    // Despite its name this holds the root transform. Every entry starts there, so shapes sit at
    // the model's root until RefreshPartGeometry writes the pose.
    identity.FromDouble(*model.RootTransform());
    for (Transform34f& t : model.floatJoints) t = identity;
    for (GeometryShape* shape : model.partStates) {
        PartStateRecord* record = PartStateRecord::FromShape(shape);
        // Joint -1 leads to entry 0. A joint beyond the array also falls back to the root, so the
        // pointer never leaves the array.
        const int32_t at = record->joint + 1;
        shape->transform = at >= 0 && at < model.floatJoints.count ? &model.floatJoints[at]
                                                                   : &model.floatJoints[0];
    }
}

void ReleaseRenderPart(render::ModelPart* part) {
    delete part;  // the destructor is ReleaseAll
}

// Matches the callback type of a render part's releaseLink and gives back the reference taken in
// AddSlotRenderPart.
void DropLink(void* link) {
    static_cast<ObjectLink*>(link)->ReleaseReference();
}

// The state a part takes from a group: its own entry, else hidden when the
// group shows only what it lists.
uint8_t StateForPart(const ModelTypeRecord* type, int32_t group, TextRef name) {
    // The record is used without a check, so the caller must make sure that the type and the group
    // exist, as ShowElementGroup does.
    const ElementGroup* record = RecordAt(type->groups, group);
    const int32_t k = record->parts.Find(name);
    if (k >= 0) return GroupState(type, group, k);
    const int32_t n = record->parts.Count();
    // One show-only entry makes the whole list exclusive. If a group lists A as show-only, an
    // unlisted part C is hidden; if it lists A as plain show, C keeps its state.
    for (int32_t j = 0; j < n; ++j)
        if (GroupState(type, group, j) == kGroupShowOnly) return kGroupHide;
    return kGroupKeep;
}

}  // namespace

// Connects a part to this model: render data when its mesh has subsets, then the owner, index and
// placement of its states. It can be called again for a bound part, which refreshes the pointers
// but keeps the draw parameters.
void ModelInstance::BindPartRender(int32_t index, render::PartRenderData* previous) {
    if (index < 0 || index >= parts.count || parts[index] == nullptr) return;
    SizeFloatJoints(*this);
    ModelPart* part = parts[index];
    if (part->mesh != nullptr && part->mesh->subsets.count > 0) {
        if (part->renderData == nullptr) {
            // The render data lives inside the part itself, which is why ReleasePartRenderData
            // releases it but does not delete it.
            render::PartRenderData* data = &part->renderStorage;
            *data = render::PartRenderData();
            // With a shared state the part borrows it. Otherwise it gets its own, and the flag
            // records that ownership so that RefreshRenderState knows what to delete. If the
            // allocation fails the pointer stays null and the flag stays clear.
            if (renderState != nullptr) {
                data->drawParams = renderState;
            } else {
                data->drawParams = new (std::nothrow) render::DrawParams;
                if (data->drawParams != nullptr) data->flags |= render::kPartOwnsDrawParams;
            }
            part->renderData = data;
        }
        if (render::PartRenderData* data = part->renderData) {
            data->instance = this;
            data->mesh = part->mesh;
            data->resource = block;
            // These pointers refer to the evaluator's arrays and are not copies. The part has to
            // be bound again if the evaluator or its arrays are replaced.
            data->bones = evaluator != nullptr ? evaluator->SkinMatrices() : nullptr;
            data->joints = evaluator != nullptr ? evaluator->Joints() : nullptr;
            data->jointCount = evaluator != nullptr ? evaluator->JointCount() : 0;
            data->Setup();
            // Hands the scene registration of the replaced render data to the new one. Nothing is
            // moved when both are the same object.
            if (previous != nullptr && previous != data && scene != nullptr)
                scene->MovePartRegistration(previous, data);
        }
    }
    // States may come from another model or index, so owner, part and transform are all rewritten.
    for (GeometryShape* shape : part->states) {
        PartStateRecord* record = PartStateRecord::FromShape(shape);
        record->state.owner = this;
        record->state.part = index;
        const int32_t at = record->joint + 1;
        if (floatJoints.count > 0)
            shape->transform =
                at >= 0 && at < floatJoints.count ? &floatJoints[at] : &floatJoints[0];
    }
}

// Makes sure that a shared draw state exists and that every part with render data uses it. Later
// calls keep the existing state and catch parts added since. If the allocation fails, the parts
// keep what they had.
void ModelInstance::RefreshRenderState() {
    if (renderState == nullptr) renderState = new (std::nothrow) render::DrawParams;
    if (renderState == nullptr) return;
    // Parts that borrowed another model's state (a slot model made with
    // its owner's) take this one too: the owner may go first.
    for (ModelPart* part : parts) {
        render::PartRenderData* data = part != nullptr ? part->renderData : nullptr;
        if (data == nullptr) continue;
        // Only an owned state is deleted. The flag is cleared along with it, so the shared state
        // is never taken for the part's own.
        if ((data->flags & render::kPartOwnsDrawParams) != 0) delete data->drawParams;
        data->flags &= ~render::kPartOwnsDrawParams;
        data->drawParams = renderState;
    }
}

// The parts let go first and the shared draw state is deleted last, since their render data may
// still point at it.
void ModelInstance::ReleasePartRenderData() {
    for (ModelPart* part : parts) {
        if (part == nullptr || part->renderData == nullptr) continue;
        part->renderData->Release();
        part->renderData = nullptr;
    }
    for (GeometryShape* shape : partStates) {
        // A shape has to leave the tree before its memory goes, or the tree would keep a pointer
        // to it.
        if (shape->IsListed() || shape->group != nullptr) shape->Unlink();
        // The shape is the start of a larger record, and the record is what was allocated, so the
        // record is what must be deleted.
        delete PartStateRecord::FromShape(shape);
    }
    partStates.clear();
    // These lists hold the same pointers as partStates, whose records are now gone, so they are
    // emptied without deleting anything.
    for (ModelPart* part : parts)
        if (part != nullptr) part->states.clear();
    delete renderState;
    renderState = nullptr;
}

// Builds one state from its skeleton definition, then lists it with the model, with its part and,
// for a placed model, in the tree. Returns null if the definition is missing or the state cannot
// be allocated or listed.
GeometryShape* ModelInstance::AddPartState(int32_t definitionIndex) {
    const PartStateDefinition* definition = SkeletonView::Of(element).PartState(definitionIndex);
    if (definition == nullptr) return nullptr;
    auto* record = new (std::nothrow) PartStateRecord;
    if (record == nullptr) return nullptr;
    ModelPartState& state = record->state;
    int32_t pieces = 0;
    // The mask needs room for the highest index. Indices 0, 3 and 5 give six entries with the
    // values 1, 0, 0, 1, 0, 1.
    for (const int32_t i : definition->indices)
        if (i >= pieces) pieces = i + 1;
    if (pieces > 0 && record->pieces.Grow(pieces) >= 0) {
        std::memset(record->pieces.data, 0, size_t(pieces));
        for (const int32_t i : definition->indices) record->pieces[i] = 1;
        state.shape.pieceMaskCount = pieces;
        // The mask belongs to the record, so it lives exactly as long as the shape that points to
        // it.
        state.shape.pieceMask = record->pieces.data;
    }
    if (const auto* mesh = definition->shapeMesh.Get<const ShapeMeshBlock>()) {
        state.shape.triangleMesh = &mesh->mesh;
        state.shape.meshIndex = &mesh->index;
    }
    // The per-triangle arrays point into the shared block; a material
    // outside the model's records leaves the materials out.
    const RelArray<int32_t>& materials = definition->rebased[0];
    const RelArray<int32_t>& ids = definition->rebased[1];
    const int32_t materialCount = ModelView(block).MaterialCount();
    bool materialsValid = materials.count > 0;
    // With 4 materials the values -1 to 3 are accepted. A single 4 drops the whole table, not just
    // that triangle.
    for (const int32_t m : materials)
        if (m < -1 || m >= materialCount) materialsValid = false;
    if (materialsValid) {
        state.triangleMaterials = &materials[0];
        state.triangleMaterialCount = int32_t(materials.count);
    }
    if (ids.count > 0) {
        state.triangleIds = &ids[0];
        state.triangleIdCount = int32_t(ids.count);
    }
    state.shape.cellMaskCount = int32_t(definition->copied.count);
    // Points into the definition's data without copying it, so that data must outlive the shape.
    state.shape.cellMask = definition->copied.count > 0 ? &definition->copied[0] : nullptr;
    state.words[0] = definition->copiedWord;
    state.collisionFlags = definition->shapeFlags;
    state.owner = this;
    state.part = definition->part;
    record->joint = definition->joint;
    GeometryShape* shape = &state.shape;
    // From here on partStates owns the record. If it cannot be added, nothing else points to it
    // yet and it can simply be deleted.
    if (partStates.Add(shape) < 0) {
        delete record;
        return nullptr;
    }
    // Runs after the state is listed, so a resize points the new shape at the array as well. The
    // assignment below covers the case where no resize was needed.
    SizeFloatJoints(*this);
    const int32_t at = record->joint + 1;
    if (floatJoints.count > 0)
        shape->transform = at >= 0 && at < floatJoints.count ? &floatJoints[at] : &floatJoints[0];
    if (definition->part >= 0 && definition->part < parts.count &&
        parts[definition->part] != nullptr)
        parts[definition->part]->states.Add(shape);
    // A model that is not placed keeps its shapes out of the tree.
    if ((flags & kModelNotPlaced) == 0 && scene != nullptr) {
        const int32_t group =
            (definition->shapeFlags & kShapeStatic) != 0 ? kTreeStaticParts : kTreeParts;
        if (GeometryTree::Group* tree = scene->GeometryGroup(group)) {
            // The bounds must be current before the insertion, and they depend on the transform
            // set above.
            shape->UpdateWorldBounds();
            GeometryTree::Insert(*tree, *shape);
        }
    }
    return shape;
}

void ModelInstance::CreatePartStates() {
    const SkeletonView skeleton = SkeletonView::Of(element);
    for (int32_t i = 0; i < skeleton.PartStateCount(); ++i) AddPartState(i);
}

// Returns the render part for a key, reusing the first one with that key if asked to, and creating
// it otherwise. Null means that the skeleton has no such record or that memory ran out.
render::ModelPart* ModelInstance::AddRenderPart(int32_t key, uint32_t addFlags) {
    constexpr uint32_t kTakeExisting = 0x80;
    constexpr uint32_t kClearWrapped = 0x40;
    render::ModelPart* part = nullptr;
    if ((addFlags & kTakeExisting) != 0)
        for (render::ModelPart* existing : renderParts)
            if (existing->index == key) {
                part = existing;
                break;
            }
    if (part == nullptr) {
        if (SkeletonView::Of(element).RenderPart(key) == nullptr) return nullptr;
        part = new (std::nothrow) render::ModelPart;
        if (part == nullptr) return nullptr;
        part->instance = this;
        if (renderParts.Add(part) < 0) {
            delete part;
            return nullptr;
        }
        // Binding comes after the part is safely in the list, so a failed add has only a bare part
        // to delete.
        part->Bind(Skeleton(), block, key);
        // With per-part detail and no view mask, the part is assigned the zone of its bounding
        // centre, or -1 without a scene.
        if ((flags & kModelPerPartDetail) != 0 && viewMask == nullptr) {
            Vector3d centre;
            double radius = 0.0;
            part->GetBoundingSphere(OwnerFrames(), centre, radius);
            part->AssignZone(scene != nullptr ? scene->FindZone(centre) : -1);
        }
    }
    if ((addFlags & kClearWrapped) != 0) part->wrapped = 0;
    // Applies to a newly made part too when the flag was given, not only to one that was found.
    if ((addFlags & kTakeExisting) != 0) {
        part->repeats = 0;
        part->endTime = part->time;
    }
    return part;
}

// Shows a slot model's render part as one of this model's own: the data comes from the held model,
// but the instance is this one. Returns null for an empty slot or a held model without render
// parts.
render::ModelPart* ModelInstance::AddSlotRenderPart(const SlotRenderRecord& held) {
    ModelInstance* model = held.slot >= 0 && held.slot < slots.count ? slots[held.slot] : nullptr;
    if (model == nullptr) return nullptr;
    const SkeletonView slotSkeleton = SkeletonView::Of(model->element);
    if (slotSkeleton.RenderPartCount() == 0) return nullptr;
    auto* part = new (std::nothrow) render::ModelPart;
    if (part == nullptr) return nullptr;
    part->instance = this;
    part->Bind(slotSkeleton.Data(), model->block, 0);
    Transform3d transform = TransformFromRows(held.transform);
    // Joint -1 leaves the transform as stored. Otherwise the joint's current transform is applied,
    // and unless the flag forbids it the part also gets a link to that joint, holding a reference
    // that releaseLink gives back.
    if (held.joint != -1) {
        if ((held.flags & kSlotPartNoLink) == 0) {
            if (ModelBase::LinkSource* source = NewLinkSource(held.joint)) {
                source->AddReference();
                part->link = source;
                part->releaseLink = DropLink;
            }
        }
        if (const Transform3d* joint = JointTransform(held.joint)) joint->ApplyTo(transform);
    }
    // Cancels the rest placement of the held model's first joint, so that this joint and not the
    // model's origin lands on the wanted transform. With a rest offset of 2 and a target of 5
    // along x, the part is moved by 3.
    if (const SkeletonJoint* joint0 = slotSkeleton.Joint(0)) {
        Transform3d inverse;
        inverse.SetInverse(TransformFromRows(joint0->rest));
        Transform3d final = inverse;
        transform.ApplyTo(final);
        transform = final;
    }
    part->local = transform;
    part->repeats = 0;
    if (renderParts.Add(part) < 0) {
        delete part;
        return nullptr;
    }
    if ((flags & kModelPerPartDetail) != 0 && viewMask == nullptr) {
        Vector3d centre;
        double radius = 0.0;
        part->GetBoundingSphere(OwnerFrames(), centre, radius);
        part->AssignZone(scene != nullptr ? scene->FindZone(centre) : -1);
    }
    return part;
}

// Advances the render parts and material effects by dt. Finished parts are deleted and the others
// move down in their old order, so indices into renderParts do not survive this call.
void ModelInstance::UpdateRenderParts(double dt) {
    int32_t kept = 0;
    for (int32_t i = 0; i < renderParts.count; ++i) {
        render::ModelPart* part = renderParts[i];
        part->AdvanceTime(dt);
        if (renderState != nullptr) {
            // Takes over only the tint bit and the tint value; the part's other draw flags stay
            // its own.
            part->ownParams.flags = (part->ownParams.flags & ~render::kDrawTint) |
                                    (renderState->flags & render::kDrawTint);
            part->ownParams.tint = renderState->tint;
        }
        if (part->finished != 0) {
            ReleaseRenderPart(part);
            continue;
        }
        renderParts[kept++] = part;
    }
    // The entries beyond the new count were either deleted or moved down, so shortening the count
    // is all that is left to do.
    renderParts.count = kept;
    for (MaterialState& state : materialStates) {
        if (state.active == 0) continue;
        state.time += dt;
        const double period = state.effect != nullptr ? double(state.effect->period) : 0.0;
        // A looping effect wraps to the remainder: a time of 2.5 with a period of 1 becomes 0.5,
        // however many periods one step covers.
        if (state.effect != nullptr && state.effect->loop != 0) {
            // A period of 0 would divide by zero: such an effect stays at 0.
            state.time = period > 0.0 ? state.time - period * std::floor(state.time / period) : 0.0;
        } else if (!(state.time <= period)) {
            // A one-shot effect stops past its end and holds its final time. The negated
            // comparison above also stops it if the time is NaN.
            state.active = 0;
            state.time = period;
        }
    }
}

void ModelInstance::ClearRenderParts() {
    for (render::ModelPart* part : renderParts) ReleaseRenderPart(part);
    renderParts.clear();
}

void ModelInstance::ReleaseRenderParts() {
    ClearRenderParts();
}

// Starts every effect whose material and effect names both match. If several matches share a
// material, the last one wins, because StartMeshEffect overwrites the state.
bool ModelInstance::PlayMeshEffect(TextRef material, TextRef effect) {
    const ModelView view(block);
    const SkeletonView skeleton = SkeletonView::Of(element);
    bool started = false;
    for (int32_t i = 0; i < view.MeshEffectCount(); ++i) {
        const int32_t name = view.MeshEffectMaterial(i);
        const TextRef materialName = name >= 0 ? skeleton.MaterialNames().Name(name) : TextRef();
        if (!SameText(materialName, material) ||
            !SameText(skeleton.MeshEffectNames().Name(i), effect))
            continue;
        if (StartMeshEffect(i) != nullptr) started = true;
    }
    return started;
}

// Restarts the material's effect from time 0, even if one is already running. The result points
// into materialStates and is valid only while that array stays in place.
MaterialState* ModelInstance::StartMeshEffect(int32_t record) {
    const MeshEffectRecord* effect = ModelView(block).MeshEffect(record);
    if (effect == nullptr || effect->material < 0 || effect->material >= materialStates.count)
        return nullptr;
    MaterialState& state = materialStates[effect->material];
    state.effect = effect;
    state.time = 0.0;
    state.active = 1;
    return &state;
}

// Changes each material of that name in the model's block and not in this instance, so other users
// of the same block see it too.
void ModelInstance::ShowMaterial(TextRef material, bool show) {
    if (block == nullptr) return;
    const ModelView view(block);
    for (int32_t i = 0; i < view.MaterialCount(); ++i) {
        if (!SameText(view.MaterialName(i), material)) continue;
        MaterialRecord& record = block->materials[uint32_t(i)];
        if (show)
            record.flags &= ~kMaterialHidden;
        else
            record.flags |= kMaterialHidden;
    }
}

// Writes to the block as ShowMaterial does. The parameter is a reference to an array, so sizeof
// covers all three floats and not just a pointer.
void ModelInstance::SetMaterialColour(TextRef material, const float (&colour)[3]) {
    if (block == nullptr) return;
    const ModelView view(block);
    for (int32_t i = 0; i < view.MaterialCount(); ++i)
        if (SameText(view.MaterialName(i), material))
            std::memcpy(block->materials[uint32_t(i)].colour, colour, sizeof(colour));
}

void ModelInstance::SetVisible(bool show) {
    if (show) {
        flags2 &= ~kModelHidden;
        // A model that is not placed only loses its hidden bit; its geometry and tree entries are
        // left alone.
        if ((flags & kModelNotPlaced) != 0) return;
        // Poses may have changed while the model was hidden, so the bounds are renewed before the
        // shapes go back into the tree.
        RefreshPartGeometry();
    } else {
        flags2 |= kModelHidden;
    }
    UpdateQueryParts();
}

// Touches only kPartHidden. A part with other state bits stays invisible even after being shown
// here.
void ModelInstance::ShowElementAt(int32_t index, bool show) {
    if (index < 0 || index >= parts.count || parts[index] == nullptr) return;
    if (show)
        parts[index]->stateFlags &= ~kPartHidden;
    else
        parts[index]->stateFlags |= kPartHidden;
    UpdateQueryParts();
}

// Applies to all parts with that name, not just the first.
void ModelInstance::ShowElement(TextRef name, bool show) {
    for (int32_t i = 0; i < parts.count; ++i)
        if (parts[i] != nullptr && SameText(parts[i]->name, name)) ShowElementAt(i, show);
}

// Applies a group to every part by name. Parts whose state is to be kept are left as they are, so
// the result can depend on the groups applied before.
void ModelInstance::ShowElementGroup(int32_t group) {
    if (type == nullptr || RecordAt(type->groups, group) == nullptr) return;
    for (int32_t i = 0; i < parts.count; ++i) {
        if (parts[i] == nullptr) continue;
        const uint8_t state = StateForPart(type, group, parts[i]->name);
        if (state == kGroupHide)
            ShowElementAt(i, false);
        else if (state == kGroupShow || state == kGroupShowOnly)
            ShowElementAt(i, true);
    }
}

// Returns 0 once the group has been applied and -1 when the type has no group of that name.
int32_t ModelInstance::SetModelGroup(TextRef name) {
    const int32_t group = FindElementGroup(type, name);
    if (group < 0) return -1;
    ShowElementGroup(group);
    return 0;
}

// The shared state is set up first, so that one value reaches all parts with render data,
// including those that had draw parameters of their own.
void ModelInstance::SetOpacity(float opacity) {
    RefreshRenderState();
    if (renderState != nullptr) renderState->SetOpacity(opacity);
}

// Render parts do not use the shared state directly; they pick up the tint at the next
// UpdateRenderParts.
void ModelInstance::SetGlow(float glow) {
    RefreshRenderState();
    if (renderState != nullptr) renderState->SetTint(glow);
}

// Does not create a shared state just to clear its tint.
void ModelInstance::GlowOff() {
    if (renderState != nullptr) renderState->ClearTint();
}

// The frames borrow the root and joint arrays, so they are for immediate use and not for keeping.
// Without an evaluator the joint fields and the scale keep their defaults. RenderPartFrames adds
// the link frame.
render::PartOwnerFrames ModelInstance::OwnerFrames() const {
    render::PartOwnerFrames frames;
    frames.root = RootTransform();
    if (evaluator != nullptr) {
        frames.joints = evaluator->Joints();
        frames.jointCount = evaluator->JointCount();
        frames.scale = evaluator->RootScale();
    }
    return frames;
}

}  // namespace model
