#include "model/instance/model_instance.h"

#include <new>

#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_handler.h"
#include "model/skeleton/simple_skeleton.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"

namespace model {

namespace {

Transform3d FromRow(const float (&m)[12]) {
    Transform3d t;
    t.axes.axisX.Set(m[0], m[1], m[2]);
    t.axes.axisY.Set(m[3], m[4], m[5]);
    t.axes.axisZ.Set(m[6], m[7], m[8]);
    t.translation.Set(m[9], m[10], m[11]);
    return t;
}

void ReleaseBlock(ModelData*& block) {
    if (block == nullptr) return;
    if (block->word <= 1)
        MemFree(block);
    else
        --block->word;
    block = nullptr;
}

}  // namespace

ModelInstance::ModelInstance() {
    removal.model = this;
    placedRoot_.SetScaledIdentity(1.0);
}

ModelInstance::~ModelInstance() {
    FreeAll();
}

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
    ++scriptReferences;
    element = resource;
    type = resource->type;
    const SkeletonView skeleton = SkeletonView::Of(resource);
    if (evaluator == nullptr) {
        auto* simple = new (std::nothrow) SimpleSkeleton;
        if (simple != nullptr) simple->SetSkeleton(skeleton.Data());
        evaluator = simple;
    }
    if (block == nullptr && resource->block != nullptr) {
        block = ModelData::CloneForInstance(resource->block, 0);
        if (block != nullptr) block->word = 1;
    }
    if (handler == nullptr) {
        MakeHandler();
        if (handler != nullptr) handler->Init();
    }
    const ModelView view = ModelView::Of(resource);
    const int32_t parameterCount = view.ParameterCount();
    for (int32_t i = 0; i < parameterCount; ++i) parameters.Add(0.0f);
    materialStates.clear();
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
        if (parts.Add(part) < 0) {
            delete part;
            break;
        }
        BindPartRenderData(i);
    }

    if (Block() != nullptr) ModelData::ResolveLinks(Block());
    ReapplyTextureOverrides();
    if (type != nullptr && type->elementGroup != -1) ApplyElementGroup(type->elementGroup);

    if ((flags & kModelNoPartStates) == 0) {
        CreatePartStates();
        BindBodyRecords();
        if ((flags & kModelNoSlotFill) == 0 && handler != nullptr) handler->SizeAttachmentSlots();
        if ((flags & kModelBodiesOnPhysics) == 0 && skeleton.BodyCount() > 0 &&
            CreatePhysicsBodies()) {
            flags = (flags & ~kModelFixedRoot) | kModelHasBodies;
            ResetBodiesToPose();
        }
        if ((flags & kModelNoIdle) == 0) StartIdle();
    }
    --scriptReferences;
}

bool ModelInstance::IsUsable() const {
    return (flags & kModelUnusableFlags) == 0 && (flags2 & kModelUnusableFlags2) == 0;
}

void ModelInstance::Remove() {
    if ((flags & kModelRemoved) != 0) return;
    if (handler != nullptr) {
        handler->Clear();
        if ((flags & kModelRemoved) != 0) return;
    }
    flags |= kModelRemoved | kModelNotPlaced;
    if (scene != nullptr) {
        DetachFromScene();
        scene->removed.Append(removal);
    }
    ReleaseLinkSources();
    ReleaseInsertedLinks();
    for (LinkedModel& linked : linkedModels)
        if (linked.model != nullptr) linked.model->ReleaseReference();
    linkedModels.clear();
    ReleasePartRenderData();
    for (ModelPart* part : parts) delete part;
    parts.clear();
    partStates.clear();
    bodies.clear();

    const SkeletonView skeleton = SkeletonView::Of(element);
    for (int32_t i = 0; i < slots.count; ++i) {
        ModelInstance* held = slots[i];
        if (held == nullptr) continue;
        slots[i] = nullptr;
        const AttachmentSlot* slot = skeleton.Slot(i);
        if (slot == nullptr || (slot->flags & kSlotSceneModel) == 0) held->Remove();
        held->ReleaseReference();
    }
    slots.clear();
    ReleaseRenderParts();
    ReleaseEffects();
    if (action != nullptr) {
        action->Release();
        action = nullptr;
    }
}

void ModelInstance::DetachFromScene() {
    if (scene == nullptr) return;
    if (boundsShape.IsListed()) boundsShape.Unlink();
    for (GeometryShape* state : partStates)
        if (state != nullptr && state->IsListed()) state->Unlink();
    RemovePhysicsBodies();
    RemoveObstacles();
    scene->models.Remove(this);
}

void ModelInstance::Delete() {
    if (deleted_) return;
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
    // breakable: destroyed by the fragment code that makes it.
    ReleaseBlock(block);
    delete handler;
    handler = nullptr;
    if (evaluator != nullptr) {
        evaluator->Release();
        evaluator = nullptr;
    }
    // renderState: made and freed by the render parts.
    ReleaseTextureOverrides();
    parameters.clear();
    materialStates.clear();
    linkSources.clear();
    insertedLinks.clear();
    renderParts.clear();
    effects.clear();
    textureOverrides.clear();
    id = String();
}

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
        flags &= ~kModelKillPending;
        Kill();
    }
    if ((flags & kModelRemovePending) != 0) {
        flags &= ~kModelRemovePending;
        Remove();
    }
}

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
        model->deletePending_ = true;
        return;
    }
    model->Delete();
    delete model;
}

const Transform3d* ModelInstance::RootTransform() const {
    if (evaluator != nullptr && evaluator->Skeleton() != nullptr && evaluator->JointCount() > 0)
        return &evaluator->RootTransform();
    return &placedRoot_;
}

bool ModelInstance::SetTransform(const Transform3d& t, bool relative) {
    flags &= ~kModelNotPlaced;
    if (evaluator != nullptr && evaluator->Skeleton() != nullptr && evaluator->JointCount() > 0) {
        evaluator->StepRoot();
        Transform3d root = t;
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
    const Transform3d& root = *RootTransform();
    for (int32_t i = 0; i < slots.count; ++i) {
        ModelInstance* held = slots[i];
        const AttachmentSlot* slot = skeleton.Slot(i);
        if (held == nullptr || slot == nullptr || (slot->flags & kSlotSceneModel) != 0) continue;
        Transform3d at = FromRow(slot->transform);
        root.ApplyTo(at);
        if (held->handler != nullptr)
            held->handler->SetTransform(at, false);
        else
            held->SetTransform(at, false);
    }
    ResetBodiesToPose();
    UpdateLinkSources();
    RefreshPartGeometry();
    RefreshQueryParts();
    return true;
}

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

float ModelInstance::GetBaseHeight() const {
    float height = 0.0f;
    if (insertedLinks.count > 0 && QueryInsertedBaseHeight(height)) return height;
    if (insertedLinks.count == 0 && linkedModels.count > 0) {
        const ModelInstance* followed = linkedModels[0].model;
        if (followed != nullptr && followed->handler != nullptr)
            return followed->handler->GetBaseHeight();
    }
    const double rootHeight = RootTransform()->translation.y;
    const SkeletonView skeleton = SkeletonView::Of(element);
    if ((flags & (kModelPhysicsActive | kModelRagdoll)) != 0) {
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
    return float(rootHeight - (joint0 != nullptr ? joint0->rest[10] : 0.0f));
}

// Render parts, part states and texture switches.
void ModelInstance::BindPartRenderData(int32_t) {}
void ModelInstance::ReapplyTextureOverrides() {}
void ModelInstance::ApplyElementGroup(int32_t) {}
void ModelInstance::CreatePartStates() {}
void ModelInstance::ReleasePartRenderData() {}
void ModelInstance::ReleaseRenderParts() {}
void ModelInstance::ReleaseEffects() {}
void ModelInstance::ReleaseTextureOverrides() {}
void ModelInstance::RefreshPartGeometry() {}
void ModelInstance::RefreshQueryParts() {}
// Physics bodies and obstacles.
void ModelInstance::BindBodyRecords() {}
bool ModelInstance::CreatePhysicsBodies() {
    return false;
}
void ModelInstance::ResetBodiesToPose() {}
void ModelInstance::RemovePhysicsBodies() {}
void ModelInstance::RemoveObstacles() {}
// Links.
void ModelInstance::ReleaseLinkSources() {}
void ModelInstance::ReleaseInsertedLinks() {}
void ModelInstance::UpdateLinkSources() {}
bool ModelInstance::QueryInsertedBaseHeight(float&) const {
    return false;
}
void ModelInstance::UpdateBodyMatrices() {}
// Step and damage.
void ModelInstance::StartIdle() {}
void ModelInstance::Kill() {}

}  // namespace model
