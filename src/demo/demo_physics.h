// The stand-in scene's physics: model instances of the demo's models in a
// scene of their own (the model library's view of a scene), a geometry tree
// with the level's static shapes, and a motion world, stepped once a frame
// through the scene physics step in its fixed stages. What the instances
// look like is drawn by the stand-in scene's own instances, which follow
// them (see demo_crates.cpp, demo_wall.cpp).
//
// The demo's world has z up: gravity pulls along -z.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "demo/demo_namespace.h"
#include "effects/blood_spray.h"
#include "geometry/geometry_tree.h"
#include "geometry/model_part_state.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/physics_scene.h"
#include "geometry/shape_mesh_block.h"
#include "geometry/transform3d.h"
#include "model/model_scene.h"

namespace model {
class ModelInstance;
}  // namespace model

namespace demo {

// Gravity of the demo's world, along -z.
constexpr float kDemoGravity = -9.81f;
// Wall-clock seconds one frame's update may spend on physics cycles.
constexpr double kDemoCycleBudget = 1.0;

class DemoPhysics : public model::ModelScene, public geometry::PhysicsScene {
public:
    DemoPhysics();
    ~DemoPhysics() override;
    DemoPhysics(const DemoPhysics&) = delete;
    DemoPhysics& operator=(const DemoPhysics&) = delete;

    // False when the motion world could not start (logged).
    bool Ready() const { return ready_; }

    // A catalog model ("models\crate") placed at the pose, its box bodies
    // given their hulls; with physics, its bodies move it from now on. Null
    // when the model cannot be loaded (logged).
    model::ModelInstance* AddModel(const char* name, const Transform3d& pose, bool physics);
    // A level square of the given half size at height z, facing +z, that
    // the bodies rest on.
    void AddFloor(double halfSize, double z);

    // One frame: the physics step over the frame time, then the models
    // removed meanwhile are deleted.
    void Step(double seconds);

    // Runs in the step's last stage (the scene's light effects); empty:
    // nothing.
    std::function<void(double seconds)> lightEffects;
    // Runs for each blood command the step's blood queue is about to cut
    // whose model is still there (the scene lays the splat where it draws
    // the model); empty: nothing.
    std::function<void(const effects::BloodSprayer::Command& command)> bloodSplat;

    MotionWorld& Motion() { return world_; }
    // Frames stepped so far.
    int64_t Frames() const { return frames_; }

    // model::ModelScene.
    GeometryTree::Group* GeometryGroup(int32_t group) override;
    MotionWorld* Physics() override { return ready_ ? &world_ : nullptr; }
    double SceneTime() override { return time_; }

    // geometry::PhysicsScene.
    GeometryTree& Tree() override { return tree_; }
    MotionWorld& World() override { return world_; }
    double FrameTime() override { return frameTime_; }
    bool DynamicsOn() override { return ready_; }
    geometry::PointerList& Models() override { return stepModels_; }
    int32_t CharacterCount() override { return 0; }
    MotionCharacter* CharacterAt(int32_t) override { return nullptr; }
    geometry::ActionLinkArray& Actions() override { return actions_; }
    double GameTime() override { return time_; }
    void ApplyPendingFlags(void* model) override;
    void PurgeDetached(void* model) override;
    void ModelFrameHook(void* model) override;
    bool IsRemoved(void* model) override;
    bool HasDrivingCharacter(void* model) override;
    void UpdateActivity(void* model) override;
    void RefreshBodyTransforms(void* model) override;
    void UpdateVisibility(MotionCharacter&) override {}
    void UpdateCharacter(MotionCharacter&) override {}
    void EvaluatePose(MotionCharacter&) override {}
    void ClearFrameVector(MotionCharacter&) override {}
    void UpdateBossDisplay() override {}
    bool HasWarpFlash() override { return false; }
    void UpdateWarpFlash(double) override {}
    bool HasSceneEffect() override { return false; }
    void UpdateSceneEffect(double) override {}
    void UpdateTriggers(double) override {}
    // The scene's blood queue, three splats a step.
    void ProcessBloodSpray() override;
    void UpdateLightEffects(double seconds) override;
    void UpdateWater(double) override {}
    void AdvanceAction(geometry::ActionLink&, double) override {}
    bool FinishIfDone(geometry::ActionLink&) override { return false; }
    void ReleaseAction(geometry::ActionLink&) override {}

private:
    // A static shape of the level (group 0); the owner is the level itself.
    struct LevelShape {
        ModelPartState part;
        ShapeMeshBlock* block = nullptr;
    };

    // Hulls for the box bodies whose definition brings none.
    void GiveBoxHulls(model::ModelInstance& model);
    void DeleteRemovedModels();

    GeometryTree tree_;
    MotionWorld world_;
    bool ready_ = false;
    double time_ = 0.0;
    double frameTime_ = 0.0;
    int64_t frames_ = 0;
    geometry::PointerList stepModels_;
    geometry::ActionLinkArray actions_;
    std::vector<std::unique_ptr<LevelShape>> levelShapes_;
    std::vector<ShapeMeshBlock*> hulls_;  // MemFree
};

}  // namespace demo
