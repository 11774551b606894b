// The stand-in scene's level objects and its shot. An ammunition crate
// (kind "bonus"), a mine ("mine") and a barrel ("barrel_flame") stand in
// the scene's physics with their kinds' handlers, drawn by instances that
// follow them; their kinds and data come from the element table
// script\elements\demo.table, which the models' type records name.
//
// At frame kObjectHitFrame a shot kills the first of the dropped crates
// (its type's "damage" is its health), sprays its blood at the wall behind
// it and leaves a scorch mark where the first drop lands. The blood waits
// on the physics' blood queue like any other; the wall is drawn as bricks,
// so a splat that hits the wall model is laid on the brick drawn there.
// An unbroken wall has no shape in the physics' trees (its bricks get
// bodies only when they break loose), so for the shot its front face
// stands in the parts tree as a shape of the wall model.
#pragma once

#include <cstdint>

#include "demo/demo_namespace.h"
#include "demo/stand_in_scene.h"
#include "effects/blood_spray.h"
#include "geometry/damage_definition.h"
#include "geometry/model_part_state.h"
#include "geometry/shape_mesh_block.h"
#include "model/instance/damage_info.h"

namespace model {
class ModelInstance;
}  // namespace model

namespace demo {

class DemoDecals;
struct DemoDecalTarget;

constexpr const char* kBonusCrateModel = "models\\bonus_crate";
constexpr const char* kMineModel = "models\\mine";
constexpr const char* kBarrelModel = "models\\barrel";

// The frame of the shot (counted from the first step), before the wall
// breaks.
constexpr int64_t kObjectHitFrame = 40;
// The shot: its damage, and the point of the wall it drives the blood at.
constexpr float kShotDamage = 50.0f;
constexpr Vector3d kBloodAim = {0.55, 2.85, 0.8};
// The mark set's blood words: rays, their length and spread.
constexpr float kShotBloodRays = 5.0f;
constexpr float kShotBloodLength = 4.0f;
constexpr float kShotBloodSpread = 0.05f;

class DemoObjects : public DemoPiece {
public:
    DemoObjects();
    ~DemoObjects() override;

    // The hit-mark definition of the shot: one mark set whose every
    // surface list names the scorch marks, with the blood splats and the
    // blood words.
    const HitMarkDefinition& Definition() const { return hitMarks_; }
    bool Ready() const { return ready_; }

    model::ModelInstance* bonus = nullptr;
    model::ModelInstance* mine = nullptr;
    model::ModelInstance* barrel = nullptr;
    model::ModelInstance* target = nullptr;  // the crate the shot kills
    model::ModelInstance* mark = nullptr;    // the scorch mark, once placed
    DemoInstance* drawnMark = nullptr;
    DemoDecalTarget* splatTarget = nullptr;  // the brick the blood landed on
    int32_t splats = 0;                      // splats laid on bricks
    int64_t frame = 0;
    model::WeaponDefinition weapon;
    // The wall's front face as the blood rays see it (owned by the wall
    // model), in the parts tree only while the shot sprays; the queued
    // blood keeps pointing at it.
    ModelPartState wallFace;
    ShapeMeshBlock* wallFaceBlock = nullptr;  // MemFree

private:
    struct Block {
        DamageDefinitionTable table;
        DamageDefinitionEntry entry;
        int32_t variants[5];
    };

    Block block_;
    HitMarkDefinition hitMarks_;
    bool ready_ = false;
};

// Places the objects, arms the shot and hands the blood that reaches the
// wall to the decals (none without them); null when the objects' models
// are missing (logged).
DemoObjects* AddDemoObjects(StandInScene& scene, DemoDecals* decals);

}  // namespace demo
