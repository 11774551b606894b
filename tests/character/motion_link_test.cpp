// The character as the motion world sees it: the link reads the package
// and writes the resolution's results through to the character.
#include <gtest/gtest.h>

#include "character/character.h"
#include "character/character_fixture.h"
#include "character/character_package.h"
#include "character/motion_link.h"
#include "model/instance/model_instance.h"

using namespace character;

// Checks one link over a character in a set of two, going from fixed package values to live
// fields, then to group membership and a deferred kill. The steps share the same character, so
// their order matters.
TEST(CharacterMotionLinkTest, ReadsThePackageAndWritesThroughToTheCharacter) {
    test_support::CharacterSet set;
    set.package.eyeSphere = 2;
    set.package.secondSphere = 0;
    set.package.dynamics.flags = kDynamicsSpecialFloor;
    set.package.dynamics.maxAscend = 0.4f;
    set.package.dynamics.maxDescend = 0.25f;
    Character* c = set.Add();
    Character* other = set.Add();
    CharacterMotionLink link(*c);

    // Distinct values tell the spheres apart: GroundSphere yields eyeSphere, 2, and RootSphere
    // yields secondSphere, 0.
    EXPECT_EQ(link.Model(), c->model);
    EXPECT_EQ(link.FilterObject(), c);
    EXPECT_EQ(link.PackageFlags() & kPackageGroupTwo, kPackageGroupTwo);
    EXPECT_EQ(link.GroundSphere(), 2);
    EXPECT_EQ(link.RootSphere(), 0);
    EXPECT_EQ(link.StepUpHeight(), 0.4f);
    EXPECT_EQ(link.StepDownDepth(), 0.25f);
    EXPECT_EQ(link.GroundFlags(), kGroundMayStep);

    // These fields change after the link was built, so the getters must read the character live.
    // GroundMaterial and MotionDelta are assigned through, and UpdateRootMotion then carries z,
    // 0.3, into rootStep.
    c->pushRank = 3;
    c->orderingValue = 1.5f;
    EXPECT_EQ(link.PushRank(), 3);
    EXPECT_EQ(link.OrderingValue(), 1.5);
    link.GroundMaterial() = 7;
    EXPECT_EQ(c->groundMaterial, 7);
    link.MotionDelta() = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(c->motionDelta.y, -0.2f);
    link.UpdateRootMotion();
    EXPECT_EQ(c->animState.rootStep.z, 0.3f);

    EXPECT_FALSE(link.IsSameParty(other->model));
    c->MergeGroup(other);
    EXPECT_TRUE(link.IsSameParty(other->model));

    // A deferred kill is reported once: the second ApplyPendingKill finds nothing pending.
    EXPECT_FALSE(link.ApplyPendingKill());
    link.KillDeferred();
    EXPECT_TRUE(link.ApplyPendingKill());
    EXPECT_FALSE(link.ApplyPendingKill());
}
