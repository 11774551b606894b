// The breakable wall in the stand-in scene: whole until the frame that
// strikes it; then exactly the pieces within the hit's reach (a plain box
// distance, the anchors spared) are gone from its mask, the pieces that
// hung from them fall as a debris model to the floor, and each brick is
// drawn where the model holding its piece puts it, or not at all.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "demo/demo_physics.h"
#include "demo/demo_wall.h"
#include "demo/stand_in_fixture.h"
#include "geometry/physics/breakable_mesh.h"
#include "model/instance/model_instance.h"
#include "runtime/content/model_catalog.h"

namespace {

#ifdef DEMO_DATA_FOLDER

// The wall: 4 columns x 5 rows of 0.5 x 0.5 x 0.3 pieces, rows up its y.
constexpr int kColumns = 4, kRows = 5, kPieces = kColumns * kRows;
constexpr double kSize = 0.5, kHalfDepth = 0.15;

// The wall's models in the scene's physics: the wall first, its debris
// after it.
std::vector<model::ModelInstance*> WallModels(DemoPhysics& physics) {
    std::vector<model::ModelInstance*> out;
    for (int32_t i = 0; i < physics.models.count; ++i) {
        model::ModelInstance* m = physics.models.items[i];
        if (m == nullptr || m->element == nullptr) continue;
        const TextRef name = g_dataContext.models->ElementName(m->element->index);
        if (std::string(name.data, size_t(name.length)) == "models\\wall") out.push_back(m);
    }
    return out;
}

// The distance from the hit point to piece p's box.
double HitDistance(int p) {
    const double lo[3] = {kSize * (p % kColumns), kSize * (p / kColumns), -kHalfDepth};
    const double hi[3] = {lo[0] + kSize, lo[1] + kSize, kHalfDepth};
    const double at[3] = {kWallHitPoint.x, kWallHitPoint.y, kWallHitPoint.z};
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double d = std::max({lo[k] - at[k], 0.0, at[k] - hi[k]});
        sum += d * d;
    }
    return std::sqrt(sum);
}

// Piece p's centre in the world, as the model holding it places it.
Vector3d PieceCentre(const model::ModelInstance& m, int p) {
    const Transform3d& t = *m.RootTransform();
    const double x = kSize * (p % kColumns + 0.5), y = kSize * (p / kColumns + 0.5);
    const Basis3d& a = t.axes;
    return {x * a.axisX.x + y * a.axisY.x + t.translation.x,
            x * a.axisX.y + y * a.axisY.y + t.translation.y,
            x * a.axisX.z + y * a.axisY.z + t.translation.z};
}

// The shown bricks' positions.
std::vector<Vector3d> ShownBricks(StandInScene& scene) {
    std::vector<Vector3d> out;
    for (int32_t i = 0; i < scene.DemoInstanceCount(); ++i) {
        DemoInstance* d = scene.DemoInstanceAt(i);
        if (std::string(d->name) == "models\\brick" && d->instance.hidden == 0)
            out.push_back(d->Pose().translation);
    }
    return out;
}

bool Near(const Vector3d& a, const Vector3d& b) {
    return std::fabs(a.x - b.x) + std::fabs(a.y - b.y) + std::fabs(a.z - b.z) < 1e-6;
}

TEST_F(StandInSceneTest, TheWallBreaksAtItsFrameAndTheLoosePiecesFall) {
    for (int64_t i = 0; i + 1 < kWallHitFrame; ++i) scene.Step();
    DemoPhysics& physics = scene.Physics();
    std::vector<model::ModelInstance*> models = WallModels(physics);
    ASSERT_EQ(models.size(), 1u);
    model::ModelInstance* wall = models[0];
    EXPECT_EQ(wall->breakable, nullptr);
    EXPECT_EQ(ShownBricks(scene).size(), size_t(kPieces));

    scene.Step();
    models = WallModels(physics);
    ASSERT_EQ(models[0], wall);
    ASSERT_NE(wall->breakable, nullptr);
    ASSERT_EQ(wall->breakable->pieceMask.count, kPieces);
    // Broken: within reach and not in the bottom row. Loose: above a
    // broken band, so in a debris model.
    std::vector<int> broken, loose;
    for (int p = 0; p < kPieces; ++p) {
        SCOPED_TRACE(p);
        const bool anchor = p < kColumns;
        const bool reached = !anchor && HitDistance(p) < kWallHitRadius;
        if (reached) broken.push_back(p);
        EXPECT_EQ(wall->breakable->pieceMask[p], anchor ? 1 : 0);
    }
    EXPECT_EQ(broken.size(), 8u);  // the second and third rows
    ASSERT_EQ(models.size(), 2u);
    model::ModelInstance* debris = models[1];
    ASSERT_NE(debris->breakable, nullptr);
    ASSERT_EQ(debris->bodies.count, 1);
    for (int p = 0; p < kPieces; ++p) {
        const bool reached = std::find(broken.begin(), broken.end(), p) != broken.end();
        if (p >= kColumns && !reached) loose.push_back(p);
        EXPECT_EQ(debris->breakable->pieceMask[p], p >= kColumns && !reached ? 1 : 0) << p;
    }
    EXPECT_EQ(loose.size(), 8u);
    std::vector<double> heights;
    for (int p : loose) heights.push_back(PieceCentre(*debris, p).z);

    // Three seconds later the debris lies on the floor; the broken bricks
    // are not drawn, every other one is where its model has it.
    for (int i = 0; i < 90; ++i) scene.Step();
    models = WallModels(physics);
    ASSERT_EQ(models.size(), 2u);
    const std::vector<Vector3d> shown = ShownBricks(scene);
    EXPECT_EQ(shown.size(), size_t(kPieces) - broken.size());
    for (size_t k = 0; k < loose.size(); ++k) {
        SCOPED_TRACE(loose[k]);
        const Vector3d c = PieceCentre(*models[1], loose[k]);
        EXPECT_LT(c.z, heights[k] - 1.0);
        EXPECT_GT(c.z, 0.1);
        EXPECT_LT(c.z, 0.4);
        EXPECT_TRUE(
            std::any_of(shown.begin(), shown.end(), [&](const Vector3d& b) { return Near(b, c); }));
    }
    for (int p = 0; p < kColumns; ++p)
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                                [&](const Vector3d& b) { return Near(b, PieceCentre(*wall, p)); }));
}

#endif

}  // namespace
