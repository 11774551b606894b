#include "demo/demo_deckhand.h"

#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "character/state_compiler.h"
#include "geometry/tri_mesh.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"
#include "shell/app/handler_registry.h"

namespace demo {

namespace {

constexpr const char* kDeckhand = "deckhand";
constexpr const char* kDeckhandModel = "models\\deckhand";
// Half the side of the frame's floor square.
constexpr float kFrameFloorHalf = 10.0f;

// Where the model's unskinned mesh goes: joint 0 after the inverse of its
// rest transform.
Transform3d ModelOrigin(const SkeletonEvaluator& evaluator) {
    Transform3d origin = evaluator.InverseRest(0);
    evaluator.Joints()[0].ApplyTo(origin);
    return origin;
}

// The id of the key table the class of a character row reads its input
// names from (a row without a class has the registry's default one).
int32_t ClassKeyTable(ModelCatalog& catalog, int32_t kind) {
    const CharacterRecord* record = catalog.Character(kind);
    const ModelHandlerType* type =
        record != nullptr && record->elementClass != nullptr
            ? reinterpret_cast<const ModelHandlerType*>(record->elementClass)
            : g_handlerRegistry.FindModelType(TextRef());
    return type != nullptr ? type->keyTable : 0;
}

// The model's origin in the stand-in scene.
Transform3d DrawnPose(const character::Character& deckhand) {
    Transform3d pose = ModelOrigin(deckhand.anim);
    DeckhandFrame::ToScene().ApplyTo(pose);
    return pose;
}

}  // namespace

DeckhandFrame::DeckhandFrame() {
    // The floor square at y = 0, facing +y.
    const float h = kFrameFloorHalf;
    TriMesh mesh;
    const Vector3f v[4] = {{-h, 0.0f, -h}, {h, 0.0f, -h}, {h, 0.0f, h}, {-h, 0.0f, h}};
    mesh.vertices.AppendN(v, 4);
    const uint32_t t[6] = {0, 3, 2, 0, 2, 1};
    mesh.indices.AppendN(t, 6);
    mesh.BuildEdges();
    floorBlock_ = BuildShapeMeshBlock(mesh, false);
    if (floorBlock_ == nullptr) {
        LogLine(kLogError, "demo scene: no floor for the deckhand");
        return;
    }
    floor_.shape.triangleMesh = &floorBlock_->mesh;
    floor_.shape.meshIndex = &floorBlock_->index;
    floor_.collisionFlags = kPartCollidesWithBodies;
    floor_.shape.UpdateWorldBounds();
    GeometryTree::Insert(tree_.groups[model::kTreeParts], floor_.shape);
}

DeckhandFrame::~DeckhandFrame() {
    // The character leaves the frame for the deferred-delete list and gives
    // its model back; then the model and the floor go.
    // The controller lets go of the deckhand while it is still there.
    control.reset();
    std::vector<character::Character*> leaving;
    for (character::Character* c : characters) leaving.push_back(c);
    for (character::Character* c : leaving) c->Remove();
    characters.clear();
    while (DeferredNode* node = deferredDeletes.first) {
        deferredDeletes.Unlink(*node);
        if (node->object != nullptr) {
            node->object->IsReleasable();
            delete node->object;
        }
    }
    // Each model leaves the array as it goes, closing the gap: walk a copy.
    const std::vector<ModelInstance*> left(models.items, models.items + models.count);
    for (ModelInstance* m : left)
        if (m != nullptr) ModelInstance::Destroy(m);
    while (removed.first != nullptr) {
        ModelInstance* m = removed.first->model;
        removed.Unlink(*removed.first);
        if (m != nullptr) ModelInstance::Destroy(m);
    }
    for (GeometryTree::Group& group : tree_.groups)
        while (group.head != nullptr) group.head->Unlink();
    if (floorBlock_ != nullptr) MemFree(floorBlock_);
}

Transform3d DeckhandFrame::ToScene() {
    Transform3d t;
    t.axes.axisX = {1.0, 0.0, 0.0};
    t.axes.axisY = {0.0, 0.0, 1.0};
    t.axes.axisZ = {0.0, -1.0, 0.0};
    t.translation = {kDeckhandRoot.x, kDeckhandRoot.y, 0.0};
    return t;
}

GeometryTree::Group* DeckhandFrame::GeometryGroup(int32_t group) {
    return group >= 0 && group < geometry::kGeometryTreeGroups ? &tree_.groups[group] : nullptr;
}

void DeckhandFrame::Step(double seconds) {
    time_ += seconds;
    frameStep = float(seconds);
    sceneStep = seconds;
    if (deckhand == nullptr || deckhand->IsRemoved()) return;
    character::Character& c = *deckhand;
    c.Tick();
    c.Update();
    // The deckhand's table gives gravity only while its hands channel has
    // weight, which it has once its clips play under its input; until
    // then the frame turns gravity on after the solver and runs the
    // frame's root motion (the update ran none without it).
    if (!c.RootMotionEnabled()) {
        c.state.movementBits |= character::kMoveGravity;
        c.StepAnimation(c.model->time.step);
    }
    // The floor stops the fall with the hips at their height above it, and
    // the landing begins.
    const double lowest = c.package != nullptr ? double(c.package->rootHeight) : 0.0;
    const double y = c.anim.RootTransform().translation.y;
    Vector3f& step = c.animState.rootStep;
    if (y + double(step.y) <= lowest) {
        step.y = float(lowest - y);
        if (touchdownTime < 0.0) touchdownTime = time_;
        c.animState.flags |= character::kAnimLanding;
    }
    c.UpdateRootMotion(false);
    if (landedTime < 0.0 && (c.animState.flags & character::kAnimLanded) != 0) landedTime = time_;
    c.EvaluatePose();
}

DeckhandFrame* AddDemoDeckhand(StandInScene& scene) {
    DeckhandFrame* frame = scene.Keep(std::make_unique<DeckhandFrame>());
    ModelCatalog* catalog = g_dataContext.models;
    const int32_t kind = catalog != nullptr ? catalog->Lists()->characterNames.Find(kDeckhand) : -1;
    // The keys first: the package's input bindings look their actions up
    // in its class's key table when it loads.
    if (kind >= 0)
        frame->control = std::make_unique<DeckhandControl>(ClassKeyTable(*catalog, kind));
    character::Character* deckhand =
        kind >= 0 ? character::Character::Create(frame, kind) : nullptr;
    if (deckhand == nullptr || deckhand->model == nullptr ||
        deckhand->model->evaluator == nullptr || deckhand->model->evaluator->JointCount() == 0 ||
        deckhand->package == nullptr) {
        LogLine(kLogError, "demo scene: no deckhand character");
        return nullptr;
    }
    frame->deckhand = deckhand;
    if (deckhand->package->keyTable != frame->control->Keys())
        LogLine(kLogError, "demo scene: the deckhand's bindings have no keys");
    frame->control->Attach(*deckhand);
    // Dropped from above its standing place: placed in the air, not onto
    // the floor, so that it falls.
    deckhand->state.groundAlignment = 0;
    deckhand->state.movementBits |= character::kMoveGravity;  // see DeckhandFrame::Step
    const float hips = deckhand->package->rootHeight + float(kDeckhandDrop);
    deckhand->PlaceAt({0.0f, hips, 0.0f});
    deckhand->EvaluatePose();
    DemoInstance* drawn = scene.AddInstance(kDeckhandModel, DrawnPose(*deckhand));
    if (drawn == nullptr) return frame;
    scene.AddUpdate([frame, drawn](StandInScene&, double seconds) {
        frame->Step(seconds);
        if (frame->deckhand != nullptr) drawn->SetPose(DrawnPose(*frame->deckhand));
    });
    return frame;
}

}  // namespace demo
