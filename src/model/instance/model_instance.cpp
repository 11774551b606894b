/*
 * Builds, places and tears down model instances, together with the models they carry in attachment
 * slots. Create, MakeSlotModel and CreateAttachment hand an element to InitFromResource, which
 * sets up the evaluator, block copy, handler, parts and bodies. SetTransform pushes a root pose
 * through the evaluator into slot models, bodies, links and part geometry. Remove empties a model
 * and Delete frees what it owns; the record itself goes in Destroy or, if that had to wait, with
 * the last release. Slots count the models in them, and a slot model following a joint range
 * counts its owner back, so teardown order matters.
 */
#include "model/instance/model_instance.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "geometry/model_part_state.h"
#include "geometry/physics/breakable_mesh.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model/instance/health_trigger.h"
#include "model/instance/model_handler.h"
#include "model/skeleton/simple_skeleton.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/data_context.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_module.h"

namespace model {

Transform3d TransformFromRows(const float (&m)[12]) {
    Transform3d t;
    t.axes.axisX.Set(m[0], m[1], m[2]);
    t.axes.axisY.Set(m[3], m[4], m[5]);
    t.axes.axisZ.Set(m[6], m[7], m[8]);
    t.translation.Set(m[9], m[10], m[11]);
    return t;
}

// The removal node points back at its model, so the scene's removal list can reach it. The
// identity root gives RootTransform a valid answer before the first placement.
ModelInstance::ModelInstance() {
    removal.model = this;
    placedRoot_.SetScaledIdentity(1.0);
}

// Also runs for a model that was never initialised, as when CreateAttachment runs out of memory.
ModelInstance::~ModelInstance() {
    FreeAll();
}

// The scene is set before initialisation because slot models made during it copy the pointer. The
// model joins the scene's array only once it is complete, and no reference is taken for the
// caller.
ModelInstance* ModelInstance::Create(ModelScene* scene, int32_t catalogIndex) {
    if (catalogIndex == -1) return nullptr;
    LoadedElement* element = GetModelElement(catalogIndex);
    if (element == nullptr || element->block == nullptr) return nullptr;
    auto* model = new (std::nothrow) ModelInstance;
    if (model == nullptr) return nullptr;
    model->scene = scene;
    model->InitFromResource(element);
    if (scene != nullptr) scene->models.Add(model);
    return model;
}

const SkeletonData* ModelInstance::Skeleton() const {
    return element != nullptr ? SkeletonView::Of(element).Data() : nullptr;
}

void ModelInstance::MakeHandler() {
    handler = MakeModelHandler(this);
}

void ModelInstance::InitFromResource(LoadedElement* resource) {
    // Held for the whole initialisation, so that RemoveIfEmpty or a released reference cannot end
    // a half-built model. The matching decrement at the end is a plain one and never deletes.
    ++scriptReferences;
    element = resource;
    type = resource->type;
    const SkeletonView skeleton = SkeletonView::Of(resource);
    // An evaluator, block or handler that is already set is kept, so a caller can supply its own
    // before calling.
    if (evaluator == nullptr) {
        auto* simple = new (std::nothrow) SimpleSkeleton;
        if (simple != nullptr) simple->SetSkeleton(skeleton.Data());
        evaluator = simple;
    }
    if (block == nullptr && resource->block != nullptr) {
        block = ModelData::CloneForInstance(resource->block, 0);
        // The copy starts with one user, this model; SplitModel retains it again when a second
        // model shares it.
        if (block != nullptr) block->word = 1;
    }
    // A handler set beforehand, as MakeSlotModel does, is neither replaced nor given Init here.
    if (handler == nullptr) {
        MakeHandler();
        if (handler != nullptr) handler->Init();
    }
    const ModelView view = ModelView::Of(resource);
    const int32_t parameterCount = view.ParameterCount();
    for (int32_t i = 0; i < parameterCount; ++i) parameters.Add(0.0f);
    materialStates.clear();
    // One state per material name in the skeleton's order, so a material's index there also finds
    // its state.
    for (int32_t i = 0; i < skeleton.MaterialNames().Count(); ++i) materialStates.Add({});

    for (int32_t i = 0; i < view.PartCount(); ++i) {
        auto* part = new (std::nothrow) ModelPart;
        if (part == nullptr) break;
        const PartRecord* definition = view.Part(i);
        part->definition = definition;
        part->flags = definition->flags;
        part->name = view.PartName(i);
        part->mesh = view.Mesh(view.PartMesh(i));
        part->lowMesh = view.Mesh(view.PartLowMesh(i));
        // A negative result means the array could not grow. The part is still owned here and must
        // be freed; the parts added before it stay and the model continues with fewer.
        if (parts.Add(part) < 0) {
            delete part;
            break;
        }
        // Binding goes by index, so the part has to be in the array already.
        BindPartRender(i, nullptr);
    }

    ReapplyTextures();
    // Group -1 means none; the private type records made by CreateAttachment use it.
    if (type != nullptr && type->elementGroup != -1) ShowElementGroup(type->elementGroup);

    // kModelNoPartStates skips this whole block, not just the part states: body records, slots,
    // physics bodies and the idle start are left out too.
    if ((flags & kModelNoPartStates) == 0) {
        CreatePartStates();
        BindBodyRecords();
        if ((flags & kModelNoSlotFill) == 0 && handler != nullptr) handler->SizeAttachmentSlots();
        if ((flags & kModelBodiesOnPhysics) == 0) StartPhysicsBodies();
        if ((flags & kModelNoIdle) == 0) StartIdle();
    }
    --scriptReferences;
}

bool ModelInstance::IsUsable() const {
    return (flags & kModelUnusableFlags) == 0 && (flags2 & kModelUnusableFlags2) == 0;
}

// Safe order matters more than symmetry here: the scene lets go first, then links, parts and
// slots, and last the breakable state. The block, evaluator and handler survive until FreeAll.
void ModelInstance::Remove() {
    if ((flags & kModelRemoved) != 0) return;
    if (handler != nullptr) {
        handler->Clear();
        // Clear can lead back into Remove; if that inner call finished the work, doing it again
        // would append the removal node twice.
        if ((flags & kModelRemoved) != 0) return;
    }
    // Set before anything is released, so that calls coming back from slot models or links return
    // at the first test.
    flags |= kModelRemoved | kModelNotPlaced;
    // The scene pointer is kept after detaching, because Delete needs it to unlink the removal
    // node. Callers that don't want the model listed set the scene to null first.
    if (scene != nullptr) {
        DetachFromScene();
        scene->removed.Append(removal);
    }
    ReleaseLinkSources();
    ReleaseInsertedLinks();
    for (LinkedModel& linked : linkedModels)
        if (linked.model != nullptr) linked.model->ReleaseReference();
    linkedModels.clear();
    // The render data can live in renderStorage inside each ModelPart, so it is released before
    // the parts are deleted.
    ReleasePartRenderData();
    for (ModelPart* part : parts) delete part;
    parts.clear();
    partStates.clear();
    // DetachFromScene has already done this for a model in a scene; the call here covers one whose
    // scene is null.
    RemoveBodies();

    const SkeletonView skeleton = SkeletonView::Of(element);
    for (int32_t i = 0; i < slots.count; ++i) {
        ModelInstance* held = slots[i];
        if (held == nullptr) continue;
        // The slot is emptied before the held model is touched, so nothing called from its removal
        // finds it here again.
        slots[i] = nullptr;
        const AttachmentSlot* slot = skeleton.Slot(i);
        // A kSlotSceneModel slot only borrows a model the scene placed, so that one loses its
        // reference but stays in play. Other slot models are removed first and released second,
        // since the release may free them.
        if (slot == nullptr || (slot->flags & kSlotSceneModel) == 0) held->Remove();
        held->ReleaseReference();
    }
    slots.clear();
    ReleaseRenderParts();
    ReleaseEffects();
    // After the parts and bodies that drew from and collided with its
    // blocks.
    delete breakable;
    breakable = nullptr;
    if (action != nullptr) {
        action->Release();
        action = nullptr;
    }
}

// Takes the shapes out of their trees and the model out of the scene's arrays, but leaves the
// scene pointer set; callers decide whether to clear it.
void ModelInstance::DetachFromScene() {
    if (scene == nullptr) return;
    if (boundsShape.IsListed()) boundsShape.Unlink();
    for (GeometryShape* state : partStates)
        if (state != nullptr && state->IsListed()) state->Unlink();
    RemoveBodies();
    RemoveObstacles();
    scene->models.Remove(this);
    scene->copies.Remove(this);
}

void ModelInstance::Delete() {
    if (deleted_) return;
    // For a model still in play the scene is cleared before Remove, which then skips the removal
    // list. For one already removed, Remove returns at once and only its node has to be unlinked.
    if (scene != nullptr && (flags & kModelRemoved) == 0) {
        DetachFromScene();
        scene = nullptr;
    }
    Remove();
    if (scene != nullptr) scene->removed.Unlink(removal);
    FreeAll();
    deleted_ = true;
}

void ModelInstance::FreeAll() {
    // breakable: released by Remove.
    ReleaseModelData(block);
    delete handler;
    handler = nullptr;
    if (evaluator != nullptr) {
        evaluator->Release();
        evaluator = nullptr;
    }
    // An alias of the evaluator released above, so it is only cleared; releasing it too would
    // count down twice.
    fragments = nullptr;  // the evaluator while the model is broken up
    // renderState: made and freed by the render parts.
    if (ownsElement_ && element != nullptr) {
        // The element is passed to the catalogue before its memory goes. The type record and
        // element were allocated by CreateAttachment and are deleted here, while the block they
        // refer to is not.
        if (g_dataContext.models != nullptr) g_dataContext.models->ReleaseElement(element);
        delete element->type;
        delete element;
    }
    ownsElement_ = false;
    element = nullptr;
    type = nullptr;
    ReleaseTextureOverrides();
    parameters.clear();
    materialStates.clear();
    ReleaseLinkSources();
    ReleaseInsertedLinks();
    renderParts.clear();
    effects.clear();
    textureOverrides.clear();
    id = String();
}

// Counts script references but not ordinary ones, so a model that is merely referenced can still
// be removed. An action that has not ended or a filled slot keeps it.
void ModelInstance::RemoveIfEmpty() {
    if (scriptReferences != 0 || parts.count != 0 || linkSources.count != 0 ||
        renderParts.count != 0)
        return;
    if (action != nullptr && !action->HasEnded()) return;
    for (ModelInstance* held : slots)
        if (held != nullptr) return;
    Remove();
}

void ModelInstance::ApplyPendingFlags() {
    if ((flags & kModelKillPending) != 0) {
        // Each mark is cleared before it is acted on, so the work runs once per request. If both
        // are set and Kill removes the model, the second Remove returns at its first test.
        flags &= ~kModelKillPending;
        Kill();
    }
    if ((flags & kModelRemovePending) != 0) {
        flags &= ~kModelRemovePending;
        Remove();
    }
}

// Reaching zero frees nothing unless Destroy has marked the model, because a scene model may live
// with no references. After this call the pointer may be dead and must not be used by the caller.
void ModelInstance::ReleaseReference() {
    --references;
    if (deletePending_ && references <= 0 && scriptReferences <= 0) {
        Delete();
        delete this;
    }
}

void ModelInstance::ReleaseScriptReference() {
    --scriptReferences;
    if (deletePending_ && references <= 0 && scriptReferences <= 0) {
        Delete();
        delete this;
    }
}

void ModelInstance::Destroy(ModelInstance* model) {
    if (model == nullptr || model->deletePending_) return;
    // Something still points at the model, so it is emptied and its memory kept. Clearing the
    // scene before Remove keeps it off the removal list; if it was already listed, the node is
    // unlinked afterwards.
    if (model->references > 0 || model->scriptReferences > 0) {
        const String line = String::Concat("model deleted while still held: ", model->id);
        LogLine(kLogError, line.Data());
        if (model->scene != nullptr && (model->flags & kModelRemoved) == 0) {
            model->DetachFromScene();
            model->scene = nullptr;
        }
        model->Remove();
        if (model->scene != nullptr) model->scene->removed.Unlink(model->removal);
        model->scene = nullptr;
        // Set only after Remove, during which slot models drop their references to this owner; a
        // release that saw the mark could free the model in the middle of its own teardown.
        model->deletePending_ = true;
        return;
    }
    model->Delete();
    delete model;
}

// Uses the same test as SetTransform, which writes to whichever of the two places is read here.
// The two conditions must change together.
const Transform3d* ModelInstance::RootTransform() const {
    if (evaluator != nullptr && evaluator->Skeleton() != nullptr && evaluator->JointCount() > 0)
        return &evaluator->RootTransform();
    return &placedRoot_;
}

bool ModelInstance::SetTransform(const Transform3d& t, bool relative) {
    // Cleared first, because ResetBodiesToPose further down makes rigid bodies only for a placed
    // model.
    flags &= ~kModelNotPlaced;
    if (evaluator != nullptr && evaluator->Skeleton() != nullptr && evaluator->JointCount() > 0) {
        evaluator->SetRootSet(false);
        evaluator->StepRoot();
        Transform3d root = t;
        // Carries joint 0's rest pose along with the transform, so the model origin lands there
        // instead of the joint. With joint 0 resting 1 above the origin and a pure move to height
        // 5, the root goes to 6. Without joints the flag has no effect.
        if (relative) {
            root = evaluator->RestTransform(0);
            t.ApplyTo(root);
        }
        evaluator->SetRootTransform(root);
        evaluator->Step();
    } else {
        placedRoot_ = t;
    }
    const SkeletonView skeleton = SkeletonView::Of(element);
    // Read after the evaluator has stepped, so slot models are placed by the new root and not the
    // previous one.
    const Transform3d& root = *RootTransform();
    for (int32_t i = 0; i < slots.count; ++i) {
        ModelInstance* held = slots[i];
        const AttachmentSlot* slot = skeleton.Slot(i);
        // Models the scene placed keep their own position; the rest are carried along through
        // their handler when they have one.
        if (held == nullptr || slot == nullptr || (slot->flags & kSlotSceneModel) != 0) continue;
        Transform3d at = TransformFromRows(slot->transform);
        root.ApplyTo(at);
        if (held->handler != nullptr)
            held->handler->SetTransform(at, false);
        else
            held->SetTransform(at, false);
    }
    // These all read the pose set above, so they come after it.
    ResetBodiesToPose();
    UpdateLinkSources();
    RefreshPartGeometry();
    RefreshQueryParts();
    return true;
}

// The stored position is local to a joint, or to the root when the joint is -1 or outside the
// evaluator's range. Without a record the root's translation is the answer.
void ModelInstance::GetReferencePoint(Vector3d& out) const {
    const Transform3d& root = *RootTransform();
    const ReferencePoint* reference = SkeletonView::Of(element).Reference();
    if (reference == nullptr) {
        out = root.translation;
        return;
    }
    const Transform3d* frame = &root;
    if (reference->joint != -1 && evaluator != nullptr && reference->joint >= 0 &&
        reference->joint < evaluator->JointCount())
        frame = &evaluator->Joints()[reference->joint];
    out.Set(reference->position[0], reference->position[1], reference->position[2]);
    frame->TransformPointDouble(out);
}

ProgramInstance* ModelInstance::FindScriptEntry(TextRef name) const {
    const ScriptRecord* record = type != nullptr ? type->script.Get() : nullptr;
    if (record == nullptr || record->module == nullptr) return nullptr;
    return record->module->StartProgram(name);
}

// The variables are set before Resume so that the resumed code can read them. Either may be absent
// from a program; without a handler "ch" is set to null.
int32_t ModelInstance::BindScriptSelf(ProgramInstance* program) {
    if (program == nullptr) return 0;
    if (ScriptElementSlot* m = program->FindVariable(TextRef("m")))
        program->SetObject(m, kScriptModelType, this);
    if (ScriptElementSlot* ch = program->FindVariable(TextRef("ch")))
        program->SetObject(ch, kScriptCharacterType,
                           handler != nullptr ? handler->GetCharacter() : nullptr);
    program->Resume();
    return 1;
}

int32_t ModelInstance::CallScript(TextRef name) {
    if (name.IsEmpty()) return 0;
    return BindScriptSelf(FindScriptEntry(name));
}

int32_t ModelInstance::CallSceneScript(TextRef name) {
    ScriptModule* module = scene != nullptr ? scene->ScriptModule() : nullptr;
    if (name.IsEmpty() || module == nullptr) return 0;
    return BindScriptSelf(module->StartProgram(name));
}

// The player is reused, so a pointer from an earlier call now refers to the new action. The mode
// flags are written after Clear and before StartOnModel, which starts with them in place.
ActionInstance* ModelInstance::PlayAction(int32_t firstFlag, int32_t secondFlag) {
    if (action != nullptr)
        action->Clear();
    else if (scene != nullptr)
        action = scene->CreateAction();
    if (action == nullptr) return nullptr;
    action->modeFlags[0] = firstFlag;
    action->modeFlags[1] = secondFlag;
    action->StartOnModel(this);
    return action;
}

float ModelInstance::GetBaseHeight() const {
    float height = 0.0f;
    if (insertedLinks.count > 0 && QueryInsertedBaseHeight(height)) return height;
    // Asked only when there are no inserted links at all; a failed query above falls through to
    // the model's own pose. Only the first linked model is consulted.
    if (insertedLinks.count == 0 && linkedModels.count > 0) {
        const ModelInstance* followed = linkedModels[0].model;
        if (followed != nullptr && followed->handler != nullptr)
            return followed->handler->GetBaseHeight();
    }
    const double rootHeight = RootTransform()->translation.y;
    const SkeletonView skeleton = SkeletonView::Of(element);
    if ((flags & (kModelPhysicsActive | kModelRagdoll)) != 0) {
        // Starts at the root, so the result is never above it. A sphere is measured from its
        // joint, without any offset: with the root at 1.0, a joint at 0.9 and radius 0.3, the base
        // is 0.6.
        double lowest = rootHeight;
        for (int32_t b = 0; b < skeleton.BodyCount(); ++b) {
            const BodyDefinition* body = skeleton.Body(b);
            if (evaluator == nullptr || body->joint < 0 || body->joint >= evaluator->JointCount())
                continue;
            const double jointHeight = evaluator->Joints()[body->joint].translation.y;
            for (int32_t k = 0; const BodyShape* shape = skeleton.Shape(b, k); ++k)
                if (shape->kind == kBodyShapeSphere && jointHeight - shape->radius < lowest)
                    lowest = jointHeight - shape->radius;
        }
        return float(lowest);
    }
    const SkeletonJoint* joint0 = skeleton.Joint(0);
    // Element 10 is the y of the translation, which follows the nine axis values. A root at 1.2
    // with joint 0 resting at 0.9 gives a base of 0.3.
    return float(rootHeight - (joint0 != nullptr ? joint0->rest[10] : 0.0f));
}

namespace {

// Slot models are made while their owner initialises; a chain of slots
// that leads back to its own element would otherwise recurse without end.
constexpr int32_t kMaxSlotNesting = 16;
// Current depth, raised only around InitFromResource in MakeSlotModel. Sixteen nested levels are
// made and the seventeenth is refused with a log line.
int32_t g_slotNesting = 0;

int32_t CatalogIndexOfName(TextRef name) {
    const LoadedElement* element = name.IsEmpty() ? nullptr : FindOrAddModelName(name);
    return element != nullptr ? element->index : -1;
}

}  // namespace

void ModelInstance::SetAttachment(int32_t slot, ModelInstance* model) {
    if (slot < 0 || slot >= slots.count) return;
    // The new model is counted before the old one is released. Setting the same model again with a
    // count of 1 goes to 2 and back to 1, where the other order would pass through 0 and could
    // free it.
    if (model != nullptr) model->AddReference();
    ModelInstance* old = slots[slot];
    slots[slot] = model;
    if (old != nullptr) old->ReleaseReference();
}

// Makes, places and links a model for a slot but does not store it there; the caller does that
// with SetAttachment, which takes the reference.
ModelInstance* ModelInstance::MakeSlotModel(int32_t slotIndex, LoadedElement* resource,
                                            uint32_t extraFlags, bool fromSlotName) {
    const AttachmentSlot* slot = SkeletonView::Of(element).Slot(slotIndex);
    if (slot == nullptr || resource == nullptr || resource->block == nullptr) return nullptr;
    if (g_slotNesting >= kMaxSlotNesting) {
        const String line = String::Concat("slot models nested too deep: ",
                                           SkeletonView::Of(element).SlotModelName(slotIndex));
        LogLine(kLogError, line.Data());
        return nullptr;
    }
    auto* held = new (std::nothrow) ModelInstance;
    if (held == nullptr) return nullptr;
    // Lent for initialisation only, so parts bound then share the owner's state instead of owning
    // one. It is cleared again right after InitFromResource.
    held->renderState = renderState;
    held->viewMask = viewMask;
    held->flags |= extraFlags | kModelNoSlotFill;
    if ((extraFlags & kModelNoPartStates) != 0)
        held->flags |= kModelNoSlotFill | kModelBodiesOnPhysics;
    // Keeps InitFromResource from starting the physics bodies of a model that is to drive its
    // owner's joints.
    if ((slot->flags & kSlotDrivesJoints) != 0) held->flags |= kModelBodiesOnPhysics;
    // Set before InitFromResource, which would otherwise make the full handler; DetachSlot swaps
    // that in when the model stands on its own.
    held->handler = CreateBaseHandler(held);
    held->scene = scene;
    ++g_slotNesting;
    held->InitFromResource(resource);
    --g_slotNesting;
    held->renderState = nullptr;
    if (scene != nullptr) scene->models.Add(held);
    (void)fromSlotName;

    // The fixed root survives only when the owner has one too and the slot names neither a joint
    // nor a joint range.
    if ((flags & kModelFixedRoot) == 0 || slot->joint != -1 || slot->jointCount != 0)
        held->flags &= ~kModelFixedRoot;
    Transform3d at = TransformFromRows(slot->transform);
    RootTransform()->ApplyTo(at);
    held->handler->SetTransform(at, false);
    if (slot->joint != -1) InsertSlotLink(held, slot->joint);
    if (slot->jointCount != 0) {
        // The held model's entry points back at this owner, and the owner is counted only if the
        // entry was stored, so that each release has a matching count.
        if (held->linkedModels.Add({slot->firstJoint, slot->jointCount, this, slot->flags}) >= 0)
            AddReference();
        if ((slot->flags & kSlotDrivesJoints) != 0 && evaluator != nullptr) {
            uint8_t* enabled = evaluator->EnableBytes();
            // These joints are switched off in the owner's evaluator because the held model drives
            // them. First joint 3 with count 2 clears bytes 3 and 4; indices outside the skeleton
            // are skipped.
            for (int32_t j = slot->firstJoint; j < slot->firstJoint + slot->jointCount; ++j)
                if (j >= 0 && j < evaluator->JointCount()) enabled[j] = 0;
        }
    }
    if ((slot->flags & kSlotStartsHidden) != 0) {
        held->flags2 |= kModelHidden;
        held->RefreshQueryParts();
    }
    return held;
}

ModelInstance* ModelInstance::CreateFromSlot(int32_t slot, uint32_t extraFlags) {
    const TextRef name = SkeletonView::Of(element).SlotModelName(slot);
    if (name.IsEmpty()) return nullptr;
    return MakeSlotModel(slot, FindOrAddModelName(name), extraFlags, true);
}

ModelInstance* ModelInstance::ReplaceSlotModel(int32_t slot, int32_t catalogIndex) {
    if (slot < 0 || slot >= slots.count || slots[slot] == nullptr) return nullptr;
    ModelInstance* old = slots[slot];
    LoadedElement* resource = catalogIndex == -1 ? nullptr : GetModelElement(catalogIndex);
    // Made before the old model is touched, so a failure, including catalogue index -1, leaves the
    // slot as it was. The new model takes over the old one's flags.
    ModelInstance* held = MakeSlotModel(slot, resource, old->flags, false);
    if (held == nullptr) return nullptr;
    // Removed while the slot still holds its reference, since SetAttachment may free it.
    old->Remove();
    SetAttachment(slot, held);
    return held;
}

ModelInstance* ModelInstance::DetachSlot(int32_t slot) {
    if (slot < 0 || slot >= slots.count || slots[slot] == nullptr) return nullptr;
    ModelInstance* held = slots[slot];
    slots[slot] = nullptr;
    held->ReleaseReference();
    if (!held->IsUsable()) {
        held->Remove();
        return nullptr;
    }
    // The ties to the former owner are dropped, with one release for each linked entry, so the
    // model no longer follows its joints.
    held->ReleaseInsertedLinks();
    for (LinkedModel& linked : held->linkedModels)
        if (linked.model != nullptr) linked.model->ReleaseReference();
    held->linkedModels.clear();
    delete held->handler;
    held->handler = MakeModelHandler(held);
    if (held->handler != nullptr) held->handler->Init();
    held->RefreshRenderState();
    return held;
}

void ModelInstance::SizeAttachmentSlots() {
    const SkeletonView skeleton = SkeletonView::Of(element);
    const int32_t first = slots.count;
    // All entries are added before a model is made, so running out of memory here leaves empty
    // slots and no models. Slots marked kSlotSceneModel stay empty for BindSceneAttachments.
    for (int32_t i = 0; i < skeleton.SlotCount(); ++i)
        if (slots.Add(nullptr) < 0) return;
    for (int32_t i = first; i < slots.count; ++i) {
        const AttachmentSlot* slot = skeleton.Slot(i - first);
        if (slots[i] != nullptr || slot == nullptr || (slot->flags & kSlotSceneModel) != 0)
            continue;
        if (ModelInstance* held = CreateFromSlot(i - first, 0)) SetAttachment(i, held);
    }
}

// Places the model by its first empty scene slot, then fills such slots with matching models the
// scene already holds.
void ModelInstance::BindSceneAttachments() {
    const SkeletonView skeleton = SkeletonView::Of(element);
    const auto emptySceneSlot = [&](int32_t i) {
        const AttachmentSlot* slot = skeleton.Slot(i);
        return slot != nullptr && (slot->flags & kSlotSceneModel) != 0 && i < slots.count &&
               slots[i] == nullptr;
    };
    int32_t first = -1;
    for (int32_t i = 0; i < skeleton.SlotCount() && first < 0; ++i)
        if (emptySceneSlot(i)) first = i;
    Transform3d at;
    at.SetScaledIdentity(1.0);
    if (first >= 0) {
        // Brings that slot's frame to the world origin: a slot 1 above the model origin,
        // unrotated, puts the model at height -1. Without such a slot the model stands at the
        // identity.
        at.SetInverse(TransformFromRows(skeleton.Slot(first)->transform));
        if (parts.count == 0) flags &= ~kModelTrackCell;
    }
    if (handler != nullptr) handler->SetTransform(at, false);
    if (scene == nullptr) return;
    for (int32_t i = 0; i < skeleton.SlotCount(); ++i) {
        if (!emptySceneSlot(i)) continue;
        const int32_t wanted = CatalogIndexOfName(skeleton.SlotModelName(i));
        // Elements made by CreateAttachment carry index -1, so an unknown name has to stop here or
        // it would match one of them.
        if (wanted < 0) continue;
        for (ModelInstance* placed : scene->placed) {
            if (placed == nullptr || placed->element == nullptr || placed->element->index != wanted)
                continue;
            SetAttachment(i, placed);
            const AttachmentSlot* slot = skeleton.Slot(i);
            if (slot->jointCount != 0 &&
                placed->linkedModels.Add({slot->firstJoint, slot->jointCount, this, slot->flags}) >=
                    0)
                AddReference();
            // The first match wins, and a model already bound is not excluded, so two slots naming
            // one element get the same placed model.
            break;
        }
    }
}

ModelInstance* ModelInstance::CreateAttachment(int32_t subElement, int32_t subBlock) {
    // Rejected before the unsigned comparison below, where a negative index would turn into a huge
    // one.
    if (subBlock < 0) return nullptr;
    const SubElementRef* ref = SkeletonView::Of(element).SubElement(subElement);
    const SharedEntry* entry = ref != nullptr ? ref->owner.Get() : nullptr;
    const SharedBlock* shared = entry != nullptr ? entry->data : nullptr;
    if (shared == nullptr || uint32_t(subBlock) >= shared->blocks.count) return nullptr;
    auto* block = shared->blocks[uint32_t(subBlock)].Get<ModelData>();
    if (block == nullptr) return nullptr;

    auto* type = new (std::nothrow) std::remove_pointer_t<decltype(LoadedElement::type)>{};
    auto* resource = new (std::nothrow) LoadedElement;
    auto* held = new (std::nothrow) ModelInstance;
    // Deleting null does nothing, so one branch handles whichever allocation failed. ownsElement_
    // is not set yet, so deleting the model leaves the element to the line above.
    if (type == nullptr || resource == nullptr || held == nullptr) {
        delete type;
        delete resource;
        delete held;
        return nullptr;
    }
    type->elementGroup = -1;
    type->scriptTable = -1;
    resource->index = -1;
    resource->type = type;
    resource->block = block;
    held->scene = scene;
    // Makes FreeAll delete the private element and type record along with the model.
    held->ownsElement_ = true;
    held->InitFromResource(resource);
    if (scene != nullptr) scene->models.Add(held);
    if ((flags & kModelFrozen) != 0) {
        held->flags |= kModelFrozen;
        // The slot models already exist by now, so the flag is passed on by hand, one level deep.
        for (ModelInstance* inner : held->slots)
            if (inner != nullptr) inner->flags |= kModelFrozen;
    }
    return held;
}

void ModelInstance::SplitModel(ModelInstance* source, TextRef partName) {
    if (source == nullptr) return;
    int32_t index = -1;
    for (int32_t i = 0; i < source->parts.count && index < 0; ++i)
        if (source->parts[i]->name.length == partName.length &&
            memcmp(source->parts[i]->name.data, partName.data, size_t(partName.length)) == 0)
            index = i;
    if (index < 0) return;
    element = source->element;
    type = source->type;
    block = source->block;
    // Both models now use one block, so it gains a user and stays until the second of them
    // releases it.
    RetainModelData(block);
    if (evaluator == nullptr) {
        auto* simple = new (std::nothrow) SimpleSkeleton;
        if (simple != nullptr) simple->SetSkeleton(SkeletonView::Of(element).Data());
        evaluator = simple;
    }
    ModelPart* part = source->parts[index];
    // The part itself moves, not a copy. Until the add succeeds the source keeps it, and only then
    // is the gap in the source's array closed.
    if (parts.Add(part) < 0) return;
    for (int32_t i = index + 1; i < source->parts.count; ++i)
        source->parts[i - 1] = source->parts[i];
    --source->parts.count;  // the storage shrinks at the next change
    BindPartRender(0, nullptr);
    // The part's states come along; later parts of the source move down.
    int32_t kept = 0;
    // Compacts the source's states in place; the write index never passes the read index, so no
    // unread entry is lost. Splitting off part 1 moves its states here and turns part 2's index
    // into 1.
    for (int32_t i = 0; i < source->partStates.count; ++i) {
        GeometryShape* shape = source->partStates[i];
        ModelPartState* state = ModelPartState::FromShape(shape);
        if (state->part == index) {
            state->owner = this;
            state->part = -1;
            partStates.Add(shape);
            continue;
        }
        if (state->part > index) --state->part;
        source->partStates[kept++] = shape;
    }
    source->partStates.count = kept;
    MoveBodiesOfPart(source, index);
    // The new model starts exactly where the source stands.
    if (handler != nullptr) handler->SetTransform(*source->RootTransform(), false);
}

// Obstacles.
void ModelInstance::RemoveObstacles() {}
// Damage.
void ModelInstance::MoveBodiesOfPart(ModelInstance*, int32_t) {}

void ModelInstance::Kill(bool deferred) {
    if (deferred) {
        flags |= kModelKillPending;
        return;
    }
    // With a trigger the script decides what happens: if the type has no "kill" entry, CallScript
    // returns 0 and the model stays.
    if (handler == nullptr || handler->Trigger() == nullptr)
        Remove();
    else
        CallScript(TextRef("kill"));
}

// With level 0.2, value 0.8 and floor 0.5, a draw of 0.3 is lifted to 0.5 and a draw of 0.7 stays.
// A value at or below the current level changes nothing, as the minimum is then no larger either.
void ModelInstance::RaiseImpact(float value, float floor) {
    if (impactLevel < value) impactLevel = RandomRange(impactLevel, value);
    const float least = value < floor ? value : floor;
    if (least > impactLevel) impactLevel = least;
}

}  // namespace model
