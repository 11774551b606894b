#include "demo/demo_physics.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "character/character.h"
#include "effects/blood_spray.h"
#include "geometry/physics/scene_physics_step.h"
#include "geometry/tri_mesh.h"
#include "model/body/model_world_host.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/content/model_catalog.h"

namespace demo {

namespace {

ModelInstance& Of(void* model) {
    return *static_cast<ModelInstance*>(model);
}

// The box's eight corners after the shape's transform (three axis rows,
// then the translation), each side moved in by the radius the contacts
// keep around a hull, so that the rounded hull is the box.
void BoxHullMesh(const BodyShape& box, float radius, TriMesh& mesh) {
    const float* t = box.transform;
    float half[3];
    for (int k = 0; k < 3; ++k) half[k] = std::fmax(0.5f * box.edges[k] - radius, 0.5f * radius);
    Vector3fArray corners;
    for (int k = 0; k < 8; ++k) {
        const float x = (k & 1) != 0 ? half[0] : -half[0];
        const float y = (k & 2) != 0 ? half[1] : -half[1];
        const float z = (k & 4) != 0 ? half[2] : -half[2];
        const Vector3f p = {x * t[0] + y * t[3] + z * t[6] + t[9],
                            x * t[1] + y * t[4] + z * t[7] + t[10],
                            x * t[2] + y * t[5] + z * t[8] + t[11]};
        corners.AppendN(&p, 1);
    }
    BuildBoundsMesh(corners, mesh);
    mesh.BuildEdges();
}

}  // namespace

DemoPhysics::DemoPhysics() {
    ready_ = world_.Create(&tree_, &ModelHost());
    if (!ready_) {
        LogLine(kLogError, "demo scene: the motion world cannot start");
        return;
    }
    world_.gravity = {0.0f, 0.0f, kDemoGravity};
    // Every frame steps all of its time, however long that takes: the
    // scene's runs must not depend on the machine's load.
    world_.cycleBudgetSeconds = kDemoCycleBudget;
}

DemoPhysics::~DemoPhysics() {
    // Queued blood commands let their models go before the models are
    // deleted.
    effects::BloodSprayQueue::Clear(this);
    // Characters first: each leaves the scene for the deferred-delete list
    // and gives its model back.
    std::vector<Character*> leaving;
    for (Character* c : characters) leaving.push_back(c);
    for (Character* c : leaving) c->Remove();
    characters.clear();
    while (DeferredNode* node = deferredDeletes.first) {
        deferredDeletes.Unlink(*node);
        if (node->object != nullptr) {
            node->object->IsReleasable();
            delete node->object;
        }
    }
    // Models (and their bodies) go before the world and the tree. Each
    // leaves the model array as it goes, closing the gap: walk a copy.
    const std::vector<ModelInstance*> left(models.items, models.items + models.count);
    for (ModelInstance* m : left)
        if (m != nullptr) ModelInstance::Destroy(m);
    DeleteRemovedModels();
    for (auto& shape : levelShapes_) {
        shape->part.shape.Unlink();
        MemFree(shape->block);
    }
    for (GeometryTree::Group& group : tree_.groups)
        while (group.head != nullptr) group.head->Unlink();
    for (ShapeMeshBlock* hull : hulls_) MemFree(hull);
    stepModels_.Free();
    actions_.Free();
}

GeometryTree::Group* DemoPhysics::GeometryGroup(int32_t group) {
    return group >= 0 && group < kGeometryTreeGroups ? &tree_.groups[group] : nullptr;
}

ModelInstance* DemoPhysics::AddModel(const char* name, const Transform3d& pose, bool physics) {
    if (!ready_) return nullptr;
    LoadedElement* element = FindOrAddModelName(TextRef(name));
    ModelInstance* m = element != nullptr && element->block != nullptr
                           ? ModelInstance::Create(this, element->index)
                           : nullptr;
    if (m == nullptr) {
        char line[300];
        snprintf(line, sizeof(line), "demo scene: no model %s for the physics", name);
        LogLine(kLogError, line);
        return nullptr;
    }
    GiveBoxHulls(*m);
    if (m->handler != nullptr) m->handler->SetTransform(pose, false);
    if (physics) m->SetPhysicsActive(true);
    return m;
}

void DemoPhysics::GiveBoxHulls(ModelInstance& model) {
    for (ModelBody* body : model.bodies) {
        if (body == nullptr || body->shape == nullptr || body->definition == nullptr ||
            body->shape->shape.triangleMesh != nullptr || body->definition->shapes.count != 1)
            continue;
        const BodyShape& box = body->definition->shapes[0];
        if (box.kind != kBodyShapeBox) continue;
        TriMesh mesh;
        BoxHullMesh(box, body->shape->bodyRadius, mesh);
        ShapeMeshBlock* hull = BuildShapeMeshBlock(mesh, true);
        if (hull == nullptr) continue;
        hulls_.push_back(hull);
        body->shape->shape.triangleMesh = &hull->mesh;
        body->shape->shape.meshIndex = &hull->index;
        body->shape->collisionFlags |= kPartCollidesWithBodies;
    }
}

void DemoPhysics::AddFloor(double halfSize, double z) {
    const float h = float(halfSize), height = float(z);
    TriMesh mesh;
    const Vector3f v[4] = {{-h, -h, height}, {h, -h, height}, {h, h, height}, {-h, h, height}};
    mesh.vertices.AppendN(v, 4);
    const uint32_t t[6] = {0, 1, 2, 0, 2, 3};
    mesh.indices.AppendN(t, 6);
    mesh.BuildEdges();
    auto shape = std::make_unique<LevelShape>();
    shape->block = BuildShapeMeshBlock(mesh, false);
    if (shape->block == nullptr) return;
    shape->part.shape.triangleMesh = &shape->block->mesh;
    shape->part.shape.meshIndex = &shape->block->index;
    shape->part.collisionFlags = kPartCollidesWithBodies;
    shape->part.shape.UpdateWorldBounds();
    GeometryTree::Insert(tree_.groups[model::kTreeParts], shape->part.shape);
    levelShapes_.push_back(std::move(shape));
}

void DemoPhysics::Step(double seconds) {
    if (!ready_) return;
    frameTime_ = seconds;
    time_ += seconds;
    frameStep = float(seconds);
    sceneStep = seconds;
    // The step walks its own list of the models; removals during the walk
    // null their entries in both.
    stepModels_.count = 0;
    for (int32_t i = 0; i < models.count; ++i)
        if (models.items[i] != nullptr) stepModels_.Append(models.items[i]);
    models.iterating = true;
    StepPhysics(*this);
    models.iterating = false;
    models.Compact();
    DeleteRemovedModels();
    ++frames_;
}

void DemoPhysics::DeleteRemovedModels() {
    while (removed.first != nullptr) {
        ModelInstance* m = removed.first->model;
        removed.Unlink(*removed.first);
        if (m != nullptr) ModelInstance::Destroy(m);
    }
}

void DemoPhysics::ApplyPendingFlags(void* model) {
    Of(model).ApplyPendingFlags();
}

void DemoPhysics::PurgeDetached(void* model) {
    Of(model).PurgeDetached();
}

void DemoPhysics::ModelFrameHook(void* model) {
    ModelInstance& m = Of(model);
    if (m.handler != nullptr) m.handler->RemoveIfEmpty();
    if ((m.flags & kModelRemoved) == 0) return;
    for (int32_t i = 0; i < stepModels_.count; ++i)
        if (stepModels_.items[i] == model) stepModels_.items[i] = nullptr;
}

bool DemoPhysics::IsRemoved(void* model) {
    return (Of(model).flags & kModelRemoved) != 0;
}

bool DemoPhysics::HasDrivingCharacter(void* model) {
    return world_.CharacterOfModel(model) != nullptr;
}

void DemoPhysics::UpdateActivity(void* model) {
    Of(model).UpdateActivity();
}

void DemoPhysics::RefreshBodyTransforms(void* model) {
    Of(model).RefreshPartMatrices();
}

void DemoPhysics::UpdateLightEffects(double seconds) {
    if (lightEffects) lightEffects(seconds);
}

void DemoPhysics::ProcessBloodSpray() {
    // The scene draws its models through instances of its own: the
    // commands the queue cuts now are shown to it first.
    if (bloodSplat) {
        int32_t seen = 0;
        for (const CommandLink* link = bloodQueue.head;
             link != nullptr && seen < effects::kBloodCommandsPerStep; link = link->next, ++seen) {
            const auto* command = static_cast<const effects::BloodSprayer::Command*>(link->owner);
            if (command->model != nullptr && (command->model->flags & kModelRemoved) == 0)
                bloodSplat(*command);
        }
    }
    effects::BloodSprayQueue::Process(this);
}

}  // namespace demo
