#include "demo/demo_deckhand.h"

#include "character/character.h"
#include "demo/demo_physics.h"
#include "demo/stand_in_scene.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/log_hook.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"

namespace demo {

namespace {

constexpr const char* kDeckhand = "deckhand";
constexpr const char* kDeckhandModel = "models\\deckhand";

// The skeleton's y up along z, its z forward along -y.
Transform3d RootPose() {
    Transform3d t;
    t.axes.axisX = {1.0, 0.0, 0.0};
    t.axes.axisY = {0.0, 0.0, 1.0};
    t.axes.axisZ = {0.0, -1.0, 0.0};
    t.translation = kDeckhandRoot;
    return t;
}

// Where the model's unskinned mesh goes: joint 0 after the inverse of its
// rest transform.
Transform3d ModelOrigin(const SkeletonEvaluator& evaluator) {
    Transform3d origin = evaluator.InverseRest(0);
    evaluator.Joints()[0].ApplyTo(origin);
    return origin;
}

}  // namespace

void AddDemoDeckhand(StandInScene& scene) {
    DemoPhysics& physics = scene.Physics();
    ModelCatalog* catalog = g_dataContext.models;
    const int32_t kind = catalog != nullptr ? catalog->Lists()->characterNames.Find(kDeckhand) : -1;
    Character* deckhand = kind >= 0 ? Character::Create(&physics, kind) : nullptr;
    if (deckhand == nullptr || deckhand->model == nullptr ||
        deckhand->model->evaluator == nullptr || deckhand->model->evaluator->JointCount() == 0) {
        LogLine(kLogError, "demo scene: no deckhand character");
        return;
    }
    ModelInstance& model = *deckhand->model;
    // The scene is z up and the character's own placement looks for its
    // floor along -y, so the stand-in sets the model's root directly.
    model.SetTransform(RootPose(), false);
    deckhand->EvaluatePose();
    scene.AddInstance(kDeckhandModel, ModelOrigin(*model.evaluator));
}

}  // namespace demo
