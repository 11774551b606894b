/*
 * Gives physics and breaking code access to model instances through untyped pointers, which are
 * cast back to ModelInstance before the call is forwarded or the instance is read or changed. For
 * a breaking model, the breakable state is stored first, the render part is then rebuilt from it,
 * and separate debris models can be created and given fragment bodies. The host keeps no data of
 * its own here: state lives in the instances, and one shared host object serves all callers of
 * ModelHost.
 */
#include "model/body/model_world_host.h"

#include <new>

#include "geometry/model_part_state.h"
#include "geometry/physics/box_tree.h"
#include "geometry/physics/breakable_mesh.h"
#include "geometry/physics/breaking.h"
#include "geometry/shape_mesh_block.h"
#include "model/body/impulse_record.h"
#include "model/data/model_view.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "render/breakable_render_part.h"
#include "render/model_part.h"
#include "runtime/content/data_context.h"
#include "runtime/content/material_effects.h"
#include "runtime/content/material_set.h"

namespace model {

namespace {

// The cast is unchecked: the pointer must have been a ModelInstance pointer when it became void,
// and it must not be null.
ModelInstance& Of(void* instance) {
    return *static_cast<ModelInstance*>(instance);
}

}  // namespace

// InstanceFlags hands out the model's own flag word, so the bits used on the physics side must
// have the same values as the model's.
static_assert(kInstancePhysicsDriven == kModelPhysicsActive);
// The counterpart is the unsynced bit and not kModelMoved, despite the names; SyncFromPhysics
// clears the first and sets the second.
static_assert(kInstanceMoved == kModelBodiesUnsynced);

void ModelWorldHost::SetPhysicsActive(void* instance, bool on) {
    Of(instance).SetPhysicsActive(on);
}

void ModelWorldHost::SyncFromPhysics(void* instance) {
    Of(instance).SyncFromPhysics();
}

// Returns a reference, so a write changes the model's flags directly, without the work
// SetPhysicsActive does around its bit.
uint32_t& ModelWorldHost::InstanceFlags(void* instance) {
    return Of(instance).flags;
}

int32_t ModelWorldHost::BodyCount(void* instance) {
    return Of(instance).bodies.count;
}

ModelBody* ModelWorldHost::Body(void* instance, int32_t index) {
    ModelInstance& model = Of(instance);
    return index >= 0 && index < model.bodies.count ? model.bodies[index] : nullptr;
}

bool ModelWorldHost::HoldsRagdollJoints(void*) {
    return false;
}

bool ModelWorldHost::DriverOrder(void*, double&) {
    return false;
}

const void* ModelWorldHost::BreakableDescription(void* instance, uint64_t* size) {
    // From the shared block: an instance copy does not re-base the word.
    return ModelView::Of(Of(instance).element).BreakableDescription(size);
}

BreakableMeshState* ModelWorldHost::BreakableState(void* instance) {
    return Of(instance).breakable;
}

// The instance owns the state: a different pointer frees the old one, null just frees it, and
// passing the current one again is harmless.
void ModelWorldHost::SetBreakableState(void* instance, BreakableMeshState* state) {
    ModelInstance& model = Of(instance);
    if (model.breakable != state) delete model.breakable;
    model.breakable = state;
}

int32_t ModelWorldHost::PartStateCount(void* instance) {
    return Of(instance).partStates.count;
}

// The list holds shapes, from which FromShape gets back to the part state around them. An index
// out of range or an empty slot gives null.
ModelPartState* ModelWorldHost::PartState(void* instance, int32_t index) {
    ModelInstance& model = Of(instance);
    if (index < 0 || index >= model.partStates.count || model.partStates[index] == nullptr) {
        return nullptr;
    }
    return ModelPartState::FromShape(model.partStates[index]);
}

bool ModelWorldHost::RootTransform(void* instance, Transform3d& out) {
    const Transform3d* root = Of(instance).RootTransform();
    if (root == nullptr) return false;
    out = *root;
    return true;
}

float ModelWorldHost::ModelScale(void* instance) {
    const SkeletonEvaluator* evaluator = Of(instance).evaluator;
    return evaluator != nullptr ? float(evaluator->RootScale()) : 1.0f;
}

void ModelWorldHost::RemoveModel(void* instance) {
    Of(instance).Remove();
}

void* ModelWorldHost::DrawParameters(void* instance) {
    for (ModelPart* part : Of(instance).parts) {
        if (part != nullptr && part->renderData != nullptr &&
            part->renderData->drawParams != nullptr)
            return part->renderData->drawParams;
    }
    return nullptr;
}

// Replaces the model's drawing with a mesh built from the breakable state, drawn by the first part
// alone. If the build fails or there is no first part it returns false, and by then the parts have
// already lost their old render data.
bool ModelWorldHost::RebuildBreakableRenderPart(void* instance, void* drawParameters) {
    ModelInstance& model = Of(instance);
    BreakableMeshState* state = model.breakable;
    if (state == nullptr) return false;
    // The parts stop drawing from the old block before it goes.
    render::DrawParams defaults;
    // Copied before the loop, because the pointer may come from DrawParameters and so belong to
    // render data that the loop releases.
    if (drawParameters != nullptr) defaults = *static_cast<render::DrawParams*>(drawParameters);
    for (ModelPart* part : model.parts) {
        if (part == nullptr) continue;
        if (part->renderData != nullptr) part->renderData->Release();
        part->renderData = nullptr;
        part->mesh = nullptr;
    }
    render::ClearRebuildWords(model.block);
    state->FreeRenderBlock();
    ModelMesh* mesh = render::BuildBreakableMeshBlock(*state, model.block);
    // The result is stored even when it is null, so the state doesn't go on pointing at the block
    // just freed.
    state->renderBlock = mesh;
    if (mesh == nullptr || model.parts.count == 0 || model.parts[0] == nullptr) return false;
    ModelPart& first = *model.parts[0];
    first.mesh = mesh;
    const Transform34f* root = model.floatJoints.count > 0 ? &model.floatJoints[0] : nullptr;
    render::BindBreakablePart(first.renderStorage, &model, mesh, model.block, model.renderState,
                              &defaults, root);
    first.renderData = &first.renderStorage;
    return true;
}

// Makes a new instance of the same model in the source's scene, standing at the source's root.
// Returns null when the source has no element or memory runs out.
void* ModelWorldHost::CreateDebrisModel(void* source) {
    ModelInstance& from = Of(source);
    if (from.element == nullptr) return nullptr;
    auto* model = new (std::nothrow) ModelInstance;
    if (model == nullptr) return nullptr;
    model->scene = from.scene;
    // The same model data: one more model uses it.
    model->block = from.block;
    // Counted for the new instance as it takes the shared block.
    if (model->block != nullptr) ++model->block->word;
    model->InitFromResource(from.element);
    if (model->scene != nullptr) model->scene->models.Add(model);
    if (const Transform3d* root = from.RootTransform()) {
        if (model->handler != nullptr) model->handler->SetTransform(*root, false);
    }
    return model;
}

void ModelWorldHost::ApplyImpulse(void* instance, const Vector3d& point, const Vector3d& direction,
                                  float push, float spin) {
    ImpulseRecord impulse{};
    impulse.point = {float(point.x), float(point.y), float(point.z)};
    impulse.pushDirection = {float(direction.x), float(direction.y), float(direction.z)};
    // Push and spin share one direction. The zeroed record leaves the lift at 0, and the joint of
    // -1 makes the main body the one hit.
    impulse.spinDirection = impulse.pushDirection;
    impulse.pushStrength = push;
    impulse.spinStrength = spin;
    impulse.joint = -1;
    Of(instance).ApplyImpulse(impulse);
}

void ModelWorldHost::RemoveBodies(void* instance) {
    Of(instance).RemoveBodies();
}

// Adds a hull as a body on joint 0, makes it the main body and starts physics. The hull block is
// referenced, not copied, so it must outlive the body.
bool ModelWorldHost::AddFragmentBody(void* instance, const void* block) {
    ModelInstance& model = Of(instance);
    const auto* hull = static_cast<const ShapeMeshBlock*>(block);
    auto* body = new (std::nothrow) ModelBody;
    auto* state = new (std::nothrow) ModelPartState;
    // Add comes last in the test, so on failure neither object is in the list and both can be
    // deleted; deleting a null one does nothing.
    if (body == nullptr || state == nullptr || model.bodies.Add(body) < 0) {
        delete body;
        delete state;
        return false;
    }
    body->owner = &model;
    body->definition = static_cast<const runtime::BodyDefinition*>(block);
    body->joint = 0;
    body->level = kFragmentBodyLevel;
    state->owner = &model;
    state->body = body;
    state->bodyRadius = geometry::kHullMargin;
    state->collisionFlags = kPartCollidesWithBodies | kPartPhysicsHull;
    state->shape.triangleMesh = &hull->mesh;
    state->shape.meshIndex = &hull->index;
    if (const Transform3d* root = model.RootTransform()) body->partMatrix.FromDouble(*root);
    state->shape.transform = &body->partMatrix;
    body->shape = state;
    // The bounds need the mesh and matrix set above, and must be current before the shape enters
    // the tree.
    state->shape.UpdateWorldBounds();
    if (model.scene != nullptr) {
        if (GeometryTree::Group* group = model.scene->GeometryGroup(kTreeBodies))
            GeometryTree::Insert(*group, state->shape);
    }
    body->InitArrays();
    model.mainBody = body;
    // The body's dynamics: an ODE body from its box, then physics drives
    // the model.
    model.StartPhysicsBodies();
    // Comes after the rigid body is made, since activation is taken back when no body has one.
    // This call also does the full placement, which StartPhysicsBodies skips while physics is off.
    model.SetPhysicsActive(true);
    return true;
}

bool ModelWorldHost::HasObstacles(void* instance) {
    return Of(instance).obstacles != nullptr;
}

void ModelWorldHost::RemoveObstacle(void* instance, int32_t id) {
    if (ModelScene* scene = Of(instance).scene) scene->RemoveObstacle(id);
}

// The first part state's mesh alone decides the effect for the whole model; -1 means there is no
// material set, part state or mesh to look in.
int32_t ModelWorldHost::BulletEffect(void* instance) {
    ModelInstance& model = Of(instance);
    const MaterialSet* set = g_dataContext.materials;
    if (set == nullptr || model.partStates.count == 0 || model.partStates[0] == nullptr) return -1;
    const ShapeTriangleMesh* mesh = model.partStates[0]->triangleMesh;
    if (mesh == nullptr) return -1;
    const runtime::MaterialEntry* material = MaterialTableView(set).Entry(mesh->MaterialOf(0));
    return FindMaterialEffect(set, material,
                              TextRef(kBreakEffectName, int32_t(sizeof(kBreakEffectName) - 1)));
}

void ModelWorldHost::SpawnSurfaceMark(void* instance, int32_t effect, const Vector3d& position,
                                      const Vector3d& direction, float scale) {
    if (ModelScene* scene = Of(instance).scene)
        scene->SpawnSurfaceMark(effect, kBreakMarkHitKind, position, direction, scale);
}

ModelWorldHost& ModelHost() {
    static ModelWorldHost host;
    return host;
}

}  // namespace model
