/*
 * Keeps one drawn brick for each piece of a breakable wall and moves it with whichever physics
 * model holds that piece. AddDemoWall loads the wall, reads the piece centres and creates the
 * bricks in the same order, so one index serves the piece, its centre and its instance. The update
 * it registers runs after the physics step, strikes the wall once when its counter reaches
 * kWallHitFrame, then places or hides the bricks.
 */
#include "demo/demo_wall.h"

#include <cstring>
#include <memory>
#include <vector>

#include "demo/demo_physics.h"
#include "demo/stand_in_scene.h"
#include "geometry/physics/breakable_mesh.h"
#include "geometry/physics/breaking.h"
#include "model/body/model_world_host.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mt_random.h"

namespace demo {

namespace {

constexpr const char* kWallModel = "models\\wall";
constexpr const char* kBrickModel = "models\\brick";

// The wall's bottom left corner; its rows rise along z and its face looks
// towards -y, at the camera's start.
constexpr double kWallX = -1.0, kWallY = 3.0;
// The random numbers' seed (the debris' pushes and the effects).
constexpr uint32_t kHitSeed = 7;

// Model x stays world x, model y becomes world z and model z becomes world -y. kWallHitPoint (1,
// 0.75, 0.15) therefore lands at (0, 2.85, 0.75).
Transform3d WallRoot() {
    Transform3d t;
    t.axes.axisX = {1.0, 0.0, 0.0};
    t.axes.axisY = {0.0, 0.0, 1.0};
    t.axes.axisZ = {0.0, -1.0, 0.0};
    t.translation = {kWallX, kWallY, 0.0};
    return t;
}

Vector3d Apply(const Transform3d& t, const Vector3f& p) {
    const Basis3d& a = t.axes;
    return {p.x * a.axisX.x + p.y * a.axisY.x + p.z * a.axisZ.x + t.translation.x,
            p.x * a.axisX.y + p.y * a.axisY.y + p.z * a.axisZ.y + t.translation.y,
            p.x * a.axisX.z + p.y * a.axisY.z + p.z * a.axisZ.z + t.translation.z};
}

struct DemoWall {
    const LoadedElement* element = nullptr;  // the wall's, shared by its debris
    std::vector<Vector3f> centres;           // per piece, in the model's frame
    std::vector<DemoInstance*> bricks;       // per piece
    int64_t frame = 0;
    MtRandom random;

    // The models holding pieces: the wall and its debris.
    template <class Visit>
    void ForEachModel(DemoPhysics& physics, Visit visit) {
        for (int32_t i = 0; i < physics.models.count; ++i) {
            ModelInstance* m = physics.models.items[i];
            if (m != nullptr && m->element == element && m->IsUsable()) visit(*m);
        }
    }

    void Strike(DemoPhysics& physics) {
        ModelInstance* wall = nullptr;
        ForEachModel(physics, [&](ModelInstance& m) {
            if (wall == nullptr) wall = &m;
        });
        const Transform3d* root = wall != nullptr ? wall->RootTransform() : nullptr;
        if (root == nullptr) return;
        // On the wall's front face, straight into it.
        const Vector3d point = Apply(*root, kWallHitPoint);
        const Vector3d direction = {-root->axes.axisZ.x, -root->axes.axisZ.y, -root->axes.axisZ.z};
        // The radius goes in squared: 0.7 * 0.7 = 0.49.
        BreakPiecesByHit(ModelHost(), wall, -1, point, direction, kWallHitRadius * kWallHitRadius,
                         false, random);
    }

    // Each brick where the model holding its piece puts it.
    void PlaceBricks(DemoPhysics& physics) {
        std::vector<bool> held(bricks.size(), false);
        ForEachModel(physics, [&](ModelInstance& m) {
            const Transform3d* root = m.RootTransform();
            if (root == nullptr) return;
            for (size_t p = 0; p < bricks.size(); ++p) {
                // The first model to claim a piece keeps it, and a model without breakable state
                // claims every piece that is still free.
                if (held[p] || (m.breakable != nullptr && !m.breakable->IsPresent(int32_t(p))))
                    continue;
                held[p] = true;
                Transform3d pose = *root;
                pose.translation = Apply(*root, centres[p]);
                bricks[p]->SetPose(pose);
            }
        });
        // The flag is written for every brick on each call, so a brick shows again as soon as a
        // model claims its piece.
        for (size_t p = 0; p < bricks.size(); ++p) bricks[p]->instance.hidden = held[p] ? 0 : 1;
    }
};

}  // namespace

void AddDemoWall(StandInScene& scene) {
    DemoPhysics& physics = scene.Physics();
    ModelInstance* wall = physics.AddModel(kWallModel, WallRoot(), false);
    if (wall == nullptr) return;
    // Shared with the update below, which keeps the state alive after this function returns.
    auto state = std::make_shared<DemoWall>();
    state->element = wall->element;
    uint64_t size = 0;
    const void* block = ModelHost().BreakableDescription(wall, &size);
    BreakableDescriptionView view;
    if (block == nullptr || !view.Check(block, size)) {
        LogLine(kLogError, "demo scene: the wall has no breakable bricks");
        return;
    }
    for (int32_t p = 0; p < view.PieceCount(); ++p) {
        state->centres.push_back(view.Piece(p).centre);
        DemoInstance* brick = scene.AddInstance(kBrickModel, WallRoot());
        if (brick == nullptr) return;
        state->bricks.push_back(brick);
    }
    state->random.Seed(kHitSeed);
    // Replaces the WallRoot pose the bricks were created with, so they stand in place before the
    // first step.
    state->PlaceBricks(physics);
    scene.AddUpdate([state](StandInScene& s, double) {
        DemoPhysics& physics = s.Physics();
        // The first update counts as 1, so the hit comes in the 60th. It follows that frame's
        // physics step, because Physics() registered the step before this update was added.
        if (++state->frame == kWallHitFrame) state->Strike(physics);
        state->PlaceBricks(physics);
    });
}

DemoInstance* DemoWallBrick(StandInScene& scene, int32_t piece) {
    // AddDemoWall adds the bricks in piece order.
    int32_t seen = 0;
    for (int32_t i = 0; i < scene.DemoInstanceCount() && piece >= 0; ++i) {
        DemoInstance* d = scene.DemoInstanceAt(i);
        // The counter moves on matching names alone: piece 2 gives the third brick instance,
        // whatever other instances lie between.
        if (std::strcmp(d->name, kBrickModel) == 0 && seen++ == piece) return d;
    }
    return nullptr;
}

}  // namespace demo
