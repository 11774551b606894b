// The jump probes against walls in a scene's geometry tree: free way,
// a wall too far, a tall wall, a low one to jump onto, steering away; and
// the wall-jump probe's direction away from the nearest wall.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "character/query_filters.h"
#include "state_machine_rig.h"
#include "support/level_shape.h"
#include "support/material_records_fake.h"

using namespace character;

namespace {

// One group with one link, compiled into the package the character is built on. The tests call the
// probes directly and never step these states.
const std::vector<std::string> kTable = {"[mode]",      "[group]", "go:",       "[link.range]",
                                         "range: idle", "[link]",  "event: go", "continue: go"};

class SteeringCharacter : public Character {
public:
    using Character::Character;
    // The return value reports whether there is steering at all, separately from the vector: the
    // "no steering" row sets a full input along x and still expects 0.
    bool GetInputMotion(Vector3f& out) override {
        out = input;
        return steering;
    }
    Vector3f input = {0.0f, 0.0f, 0.0f};
    bool steering = true;
};

// Builds the body and character in a fake scene. The global material set points into this rig
// while it lives, so rigs must be destroyed in reverse order of creation.
struct ProbeRig {
    explicit ProbeRig(double height) {
        InstallQueryFilters();
        savedMaterials = g_dataContext.materials;
        g_dataContext.materials = materials.Set();
        test_support::CompileStateText(package, kTable);
        scene.useTree = true;
        body = new model::ModelInstance;
        body->scene = &scene;
        character = new SteeringCharacter(&package, body);
        Transform3d at;
        at.SetScaledIdentity(1.0);
        at.translation = {0.0, height, 0.0};
        body->SetTransform(at, false);
    }
    ~ProbeRig() {
        // Walls go while the scene's tree they were inserted into still exists, and the character
        // goes before the body it was built on.
        walls.clear();
        delete character;
        delete body;
        // Without this the global would keep pointing at the materials of a destroyed rig.
        g_dataContext.materials = savedMaterials;
    }
    // A copy would delete the same character and body a second time.
    ProbeRig(const ProbeRig&) = delete;
    ProbeRig& operator=(const ProbeRig&) = delete;

    // A wall in the plane x = at reaching half up and down from y = 0.5.
    void Wall(float at, float half) {
        // With half 0.2 the wall covers y 0.3 to 0.7, with half 2 it covers -1.5 to 2.5.
        walls.push_back(test_support::LevelSquare(true, at, 0.0f, 0, half));
        GeometryTree::Insert(scene.tree.groups[kTreeParts], walls.back()->state.shape);
    }

    test_support::Materials materials{{{0, 1.0f}}};
    runtime::MaterialSet* savedMaterials = nullptr;
    character::CharacterPackage package;
    test_support::FakeModelScene scene;
    // Held by pointer, so a shape keeps its address when the vector grows.
    std::vector<std::unique_ptr<test_support::LevelShape>> walls;
    model::ModelInstance* body = nullptr;
    SteeringCharacter* character = nullptr;
};

}  // namespace

TEST(JumpProbeTest, WallsDecideTheJump) {
    struct Row {
        const char* name;
        bool steering;
        Vector3f input;
        float wallAt;  // 0: no wall
        float half;
        double height;
        // 1 for a free way, 2 for a low wall to jump onto, 0 for no jump, which covers missing
        // steering, a tall wall and a wall at 2.0.
        int32_t result;
    };
    const Row rows[] = {
        {"no steering", false, {1.0f, 0.0f, 0.0f}, 0.5f, 2.0f, 0.5, 0},
        {"free way", true, {1.0f, 0.0f, 0.0f}, 0.0f, 2.0f, 0.5, 1},
        {"wall far", true, {1.0f, 0.0f, 0.0f}, 2.0f, 2.0f, 0.5, 0},
        {"tall wall near", true, {1.0f, 0.0f, 0.0f}, 0.5f, 2.0f, 0.5, 0},
        {"low wall near", true, {1.0f, 0.0f, 0.0f}, 0.5f, 0.2f, 0.6, 2},
        {"steering away", true, {-1.0f, 0.0f, 0.0f}, 0.5f, 2.0f, 0.5, 1},
        {"straight on", true, {0.0f, 0.0f, 1.0f}, 0.5f, 2.0f, 0.5, 1},
        // Diagonally forward right: the probe meets the wall at 0.5 / cos 45.
        {"diagonal", true, {1.0f, 0.0f, 1.0f}, 0.5f, 2.0f, 0.5, 0},
        {"diagonal far", true, {1.0f, 0.0f, 1.0f}, 1.0f, 2.0f, 0.5, 0},
    };
    for (const Row& row : rows) {
        // A new rig for each row, so no wall is left over from the row before.
        ProbeRig rig(row.height);
        if (row.wallAt != 0.0f) rig.Wall(row.wallAt, row.half);
        rig.character->steering = row.steering;
        rig.character->input = row.input;
        EXPECT_EQ(rig.character->ProbeJump(), row.result) << row.name;
    }
}

TEST(JumpProbeTest, WallJumpPointsAwayFromTheNearestWall) {
    struct Row {
        float wallAt;
        bool found;
        float outX;
    };
    for (const Row& row :
         {Row{0.6f, true, -1.0f}, Row{-0.6f, true, 1.0f}, Row{1.5f, false, 0.0f}}) {
        ProbeRig rig(0.5);
        rig.Wall(row.wallAt, 2.0f);
        Vector3f out;
        EXPECT_EQ(rig.character->ProbeWallJump(out), row.found) << row.wallAt;
        // Checked for the miss at 1.5 too, where out must be zero. For a hit it is a unit vector
        // back from the wall: a wall at 0.6 gives x = -1.
        EXPECT_NEAR(out.x, row.outX, 1e-5) << row.wallAt;
        EXPECT_NEAR(out.y, 0.0f, 1e-5);
        EXPECT_NEAR(out.z, 0.0f, 1e-5);
    }
}
