// A character's first seconds on a level the writers built: placed above
// the floor it falls, lands (landed once the landing has held 0.3 s), then
// follows a path of three points and arrives. The test plays the parts
// that later belong to others: the state machine's movement bits, air
// speed, turning and landing flag, and the motion world's floor.

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "character/path_link.h"
#include "character_path_fixture.h"

using namespace character;

namespace {

constexpr uint32_t kMoveSteer = 0x10;
constexpr uint32_t kMoveRootMotion = 0x20;

const Vector3f kPoints[3] = {{3, 0, 0}, {3, 0, 4}, {-1, 0, 4}};

// Finds the three points at once.
class ThreePointFinder : public PathFinderLink {
public:
    bool HasNavigation(ModelScene*) override { return true; }
    int32_t SubmitPath(ModelScene*, PathPlan::Command& command) override {
        const int32_t r = PreparePathCommand(command, [](pf::Command& c, void*) {
            PathResult result;
            result.kind = kPathFound;
            result.count = 3;
            result.points.resize(3);
            for (int i = 0; i < 3; ++i) {
                result.points[size_t(i)].x = kPoints[i].x;
                result.points[size_t(i)].z = kPoints[i].z;
            }
            static_cast<pf::param::Path&>(c).Complete(result);
        });
        if (r == 0 && TakePathCommand(command)) {
            RunPathCommand(command, nullptr);
            FinishPathCommand(command);
        }
        return r;
    }
};

TEST(CharacterWalk, FallsLandsFollowsThreePointsAndArrives) {
    test_support::PlacedCharacter<> placed;
    Character& c = *placed.c;
    // One mode with the default brake delay (0.2 s).
    ASSERT_EQ(placed.package.modes.Grow(1), 0);
    new (&placed.package.modes[0]) StateMode();
    c.state.movementBits = kMoveRootMotion | kMoveSteer;
    c.state.airSpeed = 3.0f;
    c.state.groundAlignment = 0;  // placed in the air, not onto the floor
    c.PlaceAt({0.0f, 2.0f, 0.0f});
    ASSERT_EQ(c.model->flags & kModelNotPlaced, 0u);
    ASSERT_EQ(c.animState.flags & kAnimAirborne, 0u);  // root motion is on: it falls

    ThreePointFinder finder;
    PathFinderLink* previous = SetPathFinderLink(&finder);
    const double dt = 1.0 / 30.0;
    double touchdown = -1.0, landed = -1.0, arrived = -1.0;
    std::vector<double> nearest(3, 1e9);
    double lowest = 2.0;
    for (int frame = 0; frame < 600 && arrived < 0.0; ++frame) {
        const double now = (frame + 1) * dt;
        c.model->time.time = now;
        c.model->time.step = dt;
        c.Update();
        // The floor stops the fall (the motion world's part).
        Vector3f& step = c.animState.rootStep;
        const double y = c.anim.RootTransform().translation.y;
        if (y + step.y <= 0.0) {
            step.y = float(-y);
            if (touchdown < 0.0) touchdown = now;
            c.animState.flags |= kAnimLanding;
        }
        c.UpdateRootMotion(false);
        if (landed < 0.0 && (c.animState.flags & kAnimLanded) != 0) landed = now;
        c.EvaluatePose();
        // Once landed, the path is asked for and the root turns along it
        // (the state machine's part).
        if (landed >= 0.0 && c.path.valid == 0 && c.path.arrived == 0) {
            const float extra[3] = {0, 0, 0};
            c.RequestPath(kPoints[2], extra, 0.0f);
            // A move clip on layer 1 gives the reach radius; this one has
            // no root motion, so the root's own speed stands in.
            c.PlayAnimation(1, TextRef("walk"), 0.0f);
        }
        Vector3f d;
        if (c.GetPathMove(d)) c.TurnBy(c.GetHeadingToTarget());
        const Vector3d root = placed.Root();
        lowest = std::min(lowest, root.y);
        for (int i = 0; i < 3; ++i)
            nearest[size_t(i)] = std::min(nearest[size_t(i)],
                                          std::hypot(root.x - kPoints[i].x, root.z - kPoints[i].z));
        if (c.path.arrived != 0) arrived = now;
    }
    SetPathFinderLink(previous);

    // It fell to the floor, not through it.
    ASSERT_GT(touchdown, 0.0);
    EXPECT_NEAR(lowest, 0.0, 1e-5);
    // Landed once the landing held for more than 0.3 s.
    ASSERT_GT(landed, 0.0);
    EXPECT_GT(landed - touchdown, 0.3 - 1e-9);
    EXPECT_LT(landed - touchdown, 0.3 + 2.0 * dt);
    // It followed the three points (cutting corners by the reach of 1) and
    // arrived within the reach radius (speed 3 x brake 0.2 x 0.5) of the
    // last.
    ASSERT_GT(arrived, 0.0);
    EXPECT_LT(nearest[0], 1.0);
    EXPECT_LT(nearest[1], 1.0);
    EXPECT_LT(nearest[2], 0.3 + 1e-3);
    EXPECT_NEAR(placed.Root().y, 0.0, 1e-5);
    // Arrived: it stands.
    const Vector3d at = placed.Root();
    c.model->time.time += dt;
    c.Update();
    EXPECT_EQ(c.animState.rootStep.x, 0.0f);
    EXPECT_EQ(c.animState.rootStep.z, 0.0f);
    EXPECT_EQ(placed.Root().x, at.x);
}

}  // namespace
