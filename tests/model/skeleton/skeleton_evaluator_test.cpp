/*
 * Exercises SkeletonEvaluator mainly on small hand-made hierarchies whose numbers are exact in
 * floats, so results can be compared for equality. Typically a test builds a SkeletonBlock, binds
 * it with SetSkeleton, and runs evaluation passes against a ScriptedSampler, which hands out local
 * transforms and logs the calls it gets. World transforms, skinning matrices, override bytes and
 * evaluated bytes are then read back from the evaluator. Binding has to come before the passes, as
 * it sizes those arrays and puts the joints at rest. One further test counts heap allocations, and
 * another compares orthonormalisation with a numpy script.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/skeleton/simple_skeleton.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "model/skeleton/skeleton_fixture.h"
#include "model/skeleton/snapshot_pose.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"
#include "support/python_reference.h"

using namespace model;

namespace {

// Compares without a tolerance. Since EXPECT_EQ uses ==, 0.0 and -0.0 count as equal, while a NaN
// on either side fails. In a failure message rows 0 to 2 are the axes and row 3 is the
// translation.
void ExpectTransformEq(const Transform3d& a, const Transform3d& b, const char* what) {
    const Vector3d* x[4] = {&a.axes.axisX, &a.axes.axisY, &a.axes.axisZ, &a.translation};
    const Vector3d* y[4] = {&b.axes.axisX, &b.axes.axisY, &b.axes.axisZ, &b.translation};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(x[i]->x, y[i]->x) << what << " row " << i;
        EXPECT_EQ(x[i]->y, y[i]->y) << what << " row " << i;
        EXPECT_EQ(x[i]->z, y[i]->z) << what << " row " << i;
    }
}

// Widening a float to double loses nothing, so this passes only if b is itself representable in
// floats. Expected values that involve rounding must therefore go through Skin first.
void ExpectSkinEq(const Transform34f& a, const Transform3d& b, const char* what) {
    Transform3d wide;
    wide.FromFloat(a);
    ExpectTransformEq(wide, b, what);
}

// Rejects infinities as well as NaN, so a division by a zero length is caught in either form.
bool AllFinite(const Transform3d& t) {
    const Vector3d* v[4] = {&t.axes.axisX, &t.axes.axisY, &t.axes.axisZ, &t.translation};
    for (const Vector3d* p : v) {
        if (!std::isfinite(p->x) || !std::isfinite(p->y) || !std::isfinite(p->z)) return false;
    }
    return true;
}

// Computes the expected skinning matrix: the inverse rest is applied first, then the world
// transform. Going through Transform34f rounds the result to floats as the evaluator's own
// matrices are, which is what lets callers compare for equality.
Transform3d Skin(const Transform3d& world, const Transform3d& rest) {
    Transform3d inverse;
    inverse.SetInverse(rest);
    Transform34f skin;
    world.ComposeToFloat(inverse, skin);
    Transform3d wide;
    wide.FromFloat(skin);
    return wide;
}

// A quarter turn about z.
Transform3d TurnZ(double x, double y, double z) {
    // Each brace is the image of one local axis: x goes to (0,1,0) and y to (-1,0,0). An offset of
    // (0,2,0) under this turn becomes (-2,0,0), which takes joint 1 of the chain from x = 1 to x =
    // -1.
    Transform3d t = {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, {x, y, z}};
    return t;
}

// A three-joint chain 0 <- 1 <- 2 whose sampler hands out a turned root and
// two offsets: the pose is W0 = turn + (1,0,0), W1 = (-1,0,0), W2 = (-1,0,3)
// with W0's axes, exact in floats.
struct Chain {
    explicit Chain(uint32_t joint2Flags)
        : block({{Translation(1, 2, 3), -1, 0},
                 {Translation(1, 3, 3), 0, 0},
                 {Translation(1, 3, 6), 1, joint2Flags}},
                {0, 1, 2}),
          sampler({TurnZ(1, 0, 0), Translation(0, 2, 0), Translation(0, 0, 3)}) {
        // EXPECT is used because the fatal ASSERT macros return from the enclosing function, which
        // a constructor does not allow.
        EXPECT_TRUE(block.Passes());
        EXPECT_TRUE(evaluator.SetSkeleton(block.data()));
    }
    Transform3d Rest(int j) const { return evaluator.RestTransform(j); }

    // Declared before the evaluator and so destroyed after it. The evaluator hands back this
    // block's data pointer from Skeleton(), so the block must stay alive while it is bound.
    SkeletonBlock block;
    ScriptedSampler sampler;
    SkeletonEvaluator evaluator;
};

// One scenario on a fresh Chain: act drives the evaluator, log is the exact sequence of sampler
// calls expected, and check looks at the state left behind. In the log R asks whether the sampler
// is ready, B begins a pass (B- while no root is set), S and A are the sample of a joint and the
// call after it, and E is End.
struct EdgeCase {
    const char* name;
    uint32_t joint2Flags;
    std::function<void(Chain&)> act;
    const char* log;
    std::function<void(const Chain&)> check;
};

TEST(SkeletonEvaluatorTest, EdgeCases) {
    const EdgeCase cases[] = {
        {"a sampler that is not ready changes nothing", 0,
         [](Chain& c) {
             // Each of the four entry points asks once and stops there, hence four R entries and
             // no B.
             c.sampler.ready = false;
             c.evaluator.Evaluate(c.sampler);
             c.evaluator.EvaluateInIndexOrder(c.sampler);
             c.evaluator.EvaluateFlat(c.sampler);
             c.evaluator.EvaluateRoot(c.sampler);
         },
         "R R R R ",
         [](const Chain& c) {
             // Binding already put the joints at rest with identity skins, and that state must
             // survive the refused passes.
             for (int j = 0; j < 3; ++j) {
                 ExpectTransformEq(c.evaluator.Joints()[j], c.Rest(j), "joint");
                 ExpectSkinEq(c.evaluator.SkinMatrices()[j], IdentityTransform(), "skin");
             }
             EXPECT_FALSE(c.evaluator.IsRootSet());
         }},
        {"the first evaluation adopts joint 0 as the root", 0,
         [](Chain& c) { c.evaluator.Evaluate(c.sampler); }, "R B- S0 A0 S1 A1 S2 A2 ",
         [](const Chain& c) {
             const Transform3d* w = c.evaluator.Joints();
             ExpectTransformEq(w[0], TurnZ(1, 0, 0), "joint 0");
             ExpectTransformEq(w[1], TurnZ(-1, 0, 0), "joint 1");
             ExpectTransformEq(w[2], TurnZ(-1, 0, 3), "joint 2");
             ExpectSkinEq(c.evaluator.SkinMatrices()[2], Skin(w[2], c.Rest(2)), "skin 2");
             EXPECT_TRUE(c.evaluator.IsRootSet());
             ExpectTransformEq(c.evaluator.RootTransform(), w[0], "root");
             EXPECT_EQ(c.evaluator.RootScale(), 1.0);
         }},
        {"a rebound evaluator adopts its root at the kept root scale", 0,
         [](Chain& c) {
             // The scale of 2 outlives the unbinding, although the root itself is forgotten, as B-
             // in the log shows. The sampled root is then made rigid at length 2, so joint 1 lands
             // at x = 1 + 2 * (-2) = -3.
             Transform3d big = IdentityTransform();
             big.axes.SetScaledIdentity(2.0);
             c.evaluator.SetRootTransform(big);
             c.evaluator.SetSkeleton(nullptr);
             c.evaluator.SetSkeleton(c.block.data());
             c.evaluator.Evaluate(c.sampler);
         },
         "R B- S0 A0 S1 A1 S2 A2 ",
         [](const Chain& c) {
             Transform3d w0 = {{{0, 2, 0}, {-2, 0, 0}, {0, 0, 2}}, {1, 0, 0}};
             ExpectTransformEq(c.evaluator.Joints()[0], w0, "joint 0");
             EXPECT_EQ(c.evaluator.Joints()[1].translation.x, -3.0);
             EXPECT_EQ(c.evaluator.RootScale(), 2.0);
         }},
        {"SetRootTransform keeps joint 0 (bits 3) until the overrides clear", 0,
         [](Chain& c) {
             // The root transform is also stored in joint 0, and its override makes both passes
             // skip S0 and A0. The children are still sampled and composed under the stored
             // transform.
             c.evaluator.SetRootTransform(Translation(5, 0, 0));
             c.evaluator.Evaluate(c.sampler);
             c.evaluator.Evaluate(c.sampler);
             // Checked here rather than in the check function, because the overrides are cleared
             // just below.
             EXPECT_EQ(c.evaluator.OverrideBytes()[0], kOverrideTransform);
             ExpectSkinEq(c.evaluator.SkinMatrices()[0], Skin(Translation(5, 0, 0), c.Rest(0)),
                          "skin 0");
             c.evaluator.ClearOverrides();
             c.evaluator.Evaluate(c.sampler);
         },
         "R B S1 A1 S2 A2 R B S1 A1 S2 A2 R B S0 A0 S1 A1 S2 A2 ",
         [](const Chain& c) {
             // Once cleared, joint 0 follows the sampler again, yet the root stays at (5,0,0):
             // Evaluate adopts joint 0 as the root only while none is set.
             EXPECT_FALSE(c.evaluator.HasOverrides());
             ExpectTransformEq(c.evaluator.Joints()[0], TurnZ(1, 0, 0), "joint 0");
             ExpectTransformEq(c.evaluator.RootTransform(), Translation(5, 0, 0), "root");
         }},
        {"bits 1 keep the stored transform of a joint", 0,
         [](Chain& c) {
             // Both the transform and its byte are written directly. The joint is then neither
             // sampled nor passed to the sampler afterwards, so S1 and A1 are absent, but its
             // skinning matrix is still recomputed.
             c.evaluator.Joints()[1] = Translation(7, 7, 7);
             c.evaluator.OverrideBytes()[1] = kOverridePosition;
             c.evaluator.Evaluate(c.sampler);
         },
         "R B- S0 A0 S2 A2 ",
         [](const Chain& c) {
             ExpectTransformEq(c.evaluator.Joints()[1], Translation(7, 7, 7), "joint 1");
             // The child composes with the stored parent: (7,7,7) + (0,0,3) = (7,7,10).
             ExpectTransformEq(c.evaluator.Joints()[2], Translation(7, 7, 10), "joint 2");
             ExpectSkinEq(c.evaluator.SkinMatrices()[1], Skin(Translation(7, 7, 7), c.Rest(1)),
                          "skin 1");
         }},
        {"bits 2 take the position from animation and keep the rotation", 0,
         [](Chain& c) {
             // A quarter turn about x.
             c.evaluator.SetJointRotation(1, {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}});
             c.evaluator.Evaluate(c.sampler);
         },
         "R B- S0 A0 S1 A1 S2 A2 ",
         [](const Chain& c) {
             // The rotation that was set is a world rotation: it appears unchanged although the
             // parent is turned about z. The position (-1,0,0) is the one the sampled pose gives.
             const Transform3d turned = {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}, {-1, 0, 0}};
             ExpectTransformEq(c.evaluator.Joints()[1], turned, "joint 1");
             // AfterJoint saw the sampled rotation.
             ExpectTransformEq(c.sampler.seenAfter[1], TurnZ(-1, 0, 0), "after joint 1");
             // The offset (0,0,3) runs along the overridden z axis (0,-1,0), so it adds (0,-3,0)
             // to (-1,0,0). Children thus see the rotation after the override has been applied.
             const Transform3d child = {turned.axes, {-1, -3, 0}};
             ExpectTransformEq(c.evaluator.Joints()[2], child, "joint 2");
             EXPECT_EQ(c.evaluator.OverrideBytes()[1], kOverrideRotation);
         }},
        {"a detached joint is never composed with its parent", kJointDetached,
         [](Chain& c) {
             // All three full passes have to honour the flag. The flat pass samples the same
             // joints but makes no call after a joint, so its part of the log has S entries only.
             c.evaluator.Evaluate(c.sampler);
             c.evaluator.EvaluateInIndexOrder(c.sampler);
             c.evaluator.EvaluateFlat(c.sampler);
         },
         "R B- S0 A0 S1 A1 S2 A2 R B S0 A0 S1 A1 S2 A2 R B S0 S1 S2 ",
         [](const Chain& c) {
             ExpectTransformEq(c.evaluator.Joints()[2], Translation(0, 0, 3), "joint 2");
             // The flat pass leaves skinning matrices alone, so the value checked here was written
             // by the index-order pass before it.
             ExpectSkinEq(c.evaluator.SkinMatrices()[2], Skin(Translation(0, 0, 3), c.Rest(2)),
                          "skin 2");
         }},
        {"only EvaluateRoot calls End", 0,
         [](Chain& c) {
             // A root already exists after the first pass, so B- appears once. EvaluateRoot
             // samples joint 0 alone and then ends the pass.
             c.evaluator.Evaluate(c.sampler);
             c.evaluator.EvaluateInIndexOrder(c.sampler);
             c.evaluator.EvaluateFlat(c.sampler);
             c.evaluator.EvaluateRoot(c.sampler);
         },
         "R B- S0 A0 S1 A1 S2 A2 R B S0 A0 S1 A1 S2 A2 R B S0 S1 S2 R B S0 A0 E ",
         [](const Chain& c) {
             ExpectTransformEq(c.evaluator.RootTransform(), TurnZ(1, 0, 0), "root");
         }},
    };
    for (const EdgeCase& edge : cases) {
        SCOPED_TRACE(edge.name);
        // A new chain for each case keeps overrides, the root and the log from carrying over to
        // the next one.
        Chain chain(edge.joint2Flags);
        edge.act(chain);
        EXPECT_EQ(chain.sampler.log, edge.log);
        edge.check(chain);
    }
}

// A degenerate root (a zero axis, parallel axes, a zero scale) keeps the
// previous root axes, identity before the first, and no NaN comes out.
TEST(SkeletonEvaluatorTest, DegenerateRootsKeepThePreviousAxes) {
    // The first has no direction for x. In the second y is twice x, so their cross product is zero
    // and no plane is defined.
    const Transform3d zeroAxis = {{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 2, 3}};
    const Transform3d parallel = {{{1, 1, 0}, {2, 2, 0}, {0, 0, 1}}, {1, 2, 3}};
    Transform3d collapsed = IdentityTransform();
    collapsed.axes.SetScaledIdentity(0.0);
    // Only the axes fall back to identity; the sampled translation (1,2,3) is still taken.
    const Transform3d identityAt = Translation(1, 2, 3);
    struct Case {
        const char* name;
        std::function<void(Chain&)> act;
        Transform3d root;
    };
    const Case cases[] = {
        {"a zero axis from the sampler",
         [&](Chain& c) {
             c.sampler = ScriptedSampler({zeroAxis, Translation(0, 2, 0), Translation(0, 0, 3)});
             c.evaluator.Evaluate(c.sampler);
         },
         identityAt},
        {"parallel axes from the sampler",
         [&](Chain& c) {
             c.sampler = ScriptedSampler({parallel, Translation(0, 2, 0), Translation(0, 0, 3)});
             c.evaluator.EvaluateRoot(c.sampler);
         },
         identityAt},
        {"a turn by zero axes keeps the last rigid root",
         [&](Chain& c) {
             // This pass supplies the rigid root to fall back on. Multiplying it by zero axes
             // leaves nothing to normalise, so the axes and the translation of the first
             // evaluation are expected.
             c.evaluator.Evaluate(c.sampler);
             c.evaluator.ApplyRootTransform(collapsed);
         },
         TurnZ(1, 0, 0)},
        {"a root of scale 0 collapses without NaN",
         [&](Chain& c) {
             // Here the zero is a root scale that was asked for, not a failed normalisation, so
             // the axes really become zero. Clearing the overrides makes the second pass sample
             // joint 0 at that scale, and RotateRoot then turns the collapsed root.
             c.evaluator.SetRootTransform(collapsed);
             c.evaluator.Evaluate(c.sampler);
             c.evaluator.ClearOverrides();
             c.evaluator.Evaluate(c.sampler);
             c.evaluator.RotateRoot(collapsed.axes);
         },
         collapsed},
    };
    for (const Case& degenerate : cases) {
        SCOPED_TRACE(degenerate.name);
        Chain chain(0);
        degenerate.act(chain);
        ExpectTransformEq(chain.evaluator.RootTransform(), degenerate.root, "root");
        // Children are composed from the root, so a NaN there would spread down the chain and into
        // the skinning matrices.
        for (int j = 0; j < 3; ++j) {
            EXPECT_TRUE(AllFinite(chain.evaluator.Joints()[j])) << "joint " << j;
            Transform3d skin;
            skin.FromFloat(chain.evaluator.SkinMatrices()[j]);
            EXPECT_TRUE(AllFinite(skin)) << "skin " << j;
        }
    }
}

// A rest transform without an inverse (all axes 0) would turn the joint's
// skinning matrix into NaN; it skins by the joint transform alone instead.
TEST(SkeletonEvaluatorTest, ASingularRestSkinsWithoutNaN) {
    // The translation is nonzero on purpose: skinning by the joint transform alone must not
    // subtract it, so (1,0,0) + (0,2,0) = (1,2,0) is expected.
    Transform3d flat = Translation(0, 1, 0);
    flat.axes.SetScaledIdentity(0.0);
    SkeletonBlock block({{Translation(0, 0, 0), -1, 0}, {flat, 0, 0}}, {0, 1});
    SkeletonEvaluator evaluator;
    ASSERT_TRUE(evaluator.SetSkeleton(block.data()));
    ScriptedSampler sampler({Translation(1, 0, 0), Translation(0, 2, 0)});
    evaluator.Evaluate(sampler);
    ExpectSkinEq(evaluator.SkinMatrices()[1], Translation(1, 2, 0), "skin 1");
}

TEST(SkeletonEvaluatorTest, BindingSizesEverythingOnceAndUnbindingFreesIt) {
    SkeletonBlock block({{Translation(0, 1, 0), -1, 0}, {Translation(0, 2, 0), 0, 0}}, {0, 1});
    SkeletonEvaluator evaluator;
    evaluator.SetRootTransform(Translation(3, 0, 0));  // no joints yet: root only
    ASSERT_TRUE(evaluator.SetSkeleton(block.data()));
    EXPECT_EQ(evaluator.Skeleton(), block.data());
    ASSERT_EQ(evaluator.JointCount(), 2);
    for (int j = 0; j < 2; ++j) {
        ExpectTransformEq(evaluator.Joints()[j], Translation(0, j + 1, 0), "joint");
        ExpectSkinEq(evaluator.SkinMatrices()[j], IdentityTransform(), "skin");
        // After binding, each joint is enabled and has no override bits.
        EXPECT_EQ(evaluator.EnableBytes()[j], 1);
        EXPECT_EQ(evaluator.OverrideBytes()[j], 0);
    }
    // Binding dropped the root set above: it reads as unset and its transform is identity again,
    // not (3,0,0).
    EXPECT_FALSE(evaluator.IsRootSet());
    ExpectTransformEq(evaluator.RootTransform(), IdentityTransform(), "root");
    // Binding again replaces the arrays instead of appending to them.
    ASSERT_TRUE(evaluator.SetSkeleton(block.data()));
    EXPECT_EQ(evaluator.JointCount(), 2);
    // A null skeleton unbinds, and the accessors then return null instead of pointers to old
    // arrays.
    evaluator.SetSkeleton(nullptr);
    EXPECT_EQ(evaluator.JointCount(), 0);
    EXPECT_EQ(evaluator.Joints(), nullptr);
    EXPECT_EQ(evaluator.SkinMatrices(), nullptr);
    EXPECT_EQ(evaluator.Skeleton(), nullptr);
    // Nothing to evaluate, nothing read.
    ScriptedSampler sampler({});
    evaluator.Evaluate(sampler);
    evaluator.EvaluateRoot(sampler);
    // With no joints, index 0 is already out of range, so this call must write nothing and set no
    // root.
    evaluator.SetJointTransform(0, Translation(1, 1, 1));
    EXPECT_FALSE(evaluator.IsRootSet());
}

// The load check refuses parents and order entries that name no joint; were
// one to get through, binding would not follow it: such a joint evaluates as
// a root (a joint that is its own parent too) and such an entry is skipped.
TEST(SkeletonEvaluatorTest, IndicesOutsideTheSkeletonAreNotFollowed) {
    // With four joints, parent 7 is past the end, -5 is negative without being the usual -1, and
    // joint 3 names itself. The order list mixes the valid entries 0 to 3 with 9, -1 and 100000.
    SkeletonBlock block({{Translation(0, 0, 0), -1, 0},
                         {Translation(0, 1, 0), 7, 0},
                         {Translation(0, 2, 0), -5, 0},
                         {Translation(0, 3, 0), 3, 0}},
                        {0, 9, 1, -1, 2, 3, 100000});
    // Passes and SetSkeleton are separate: the check refuses this block, yet binding accepts it
    // and has to cope by itself.
    EXPECT_FALSE(block.Passes());
    SkeletonEvaluator evaluator;
    ASSERT_TRUE(evaluator.SetSkeleton(block.data()));
    // Binding replaces each unusable parent with -1, so later passes need no range check on
    // Parent.
    for (int j = 1; j < 4; ++j) EXPECT_EQ(evaluator.Parent(j), -1) << j;
    ScriptedSampler sampler(
        {Translation(1, 0, 0), Translation(0, 1, 0), Translation(0, 2, 0), Translation(0, 3, 0)});
    evaluator.Evaluate(sampler);
    EXPECT_EQ(sampler.log, "R B- S0 A0 S1 A1 S2 A2 S3 A3 ");
    // As a root, joint 1 keeps its own (0,1,0); composed under joint 0 it would be at (1,1,0).
    ExpectTransformEq(evaluator.Joints()[1], Translation(0, 1, 0), "joint 1");
}

// Callers compare two readings, so blocks allocated during the setup cancel out.
uint32_t AllocationsSoFar() {
    HeapStats stats{};
    MspaceStats(&stats, CurrentHeap());
    return stats.allocationCount;
}

TEST(SkeletonEvaluatorTest, EvaluationAllocatesNothing) {
    std::vector<TestJoint> joints;
    std::vector<int32_t> order;
    for (int j = 0; j < 60; ++j) {
        // Joint 0 gets parent -1 and the others form one long chain. Joints 6, 13, 20 and so on up
        // to 55 are detached, so both ways of composing a joint are run.
        joints.push_back({Translation(0, j, 0), j - 1, j % 7 == 6 ? kJointDetached : 0u});
        order.push_back(j);
    }
    SkeletonBlock block(joints, order);
    SimpleSkeleton skeleton;
    ASSERT_TRUE(skeleton.SetSkeleton(block.data()));
    std::vector<Transform3d> locals(60, Translation(0, 1, 0));
    ScriptedSampler sampler(locals);
    // The sampler's own records grow during the passes. Reserving well beyond what ten rounds
    // append keeps that growth out of the count.
    sampler.log.reserve(1 << 16);
    sampler.seenAfter.reserve(1 << 12);
    baseArray<Transform34f> pose;
    // The first conversion sizes the pose array before the count starts; the conversions in the
    // loop reuse it.
    ASSERT_TRUE(ConvertPoseToLocal(skeleton, pose));
    Transform3d turn = TurnZ(0, 0, 1);

    const uint32_t before = AllocationsSoFar();
    for (int i = 0; i < 10; ++i) {
        skeleton.Step();
        skeleton.StepRoot();
        skeleton.PlayClip(0, 0.0);
        // Overrides are set before Evaluate and cleared before the last two passes, so each round
        // covers the overridden and the plain paths.
        skeleton.SetRootTransform(Translation(1, 0, 0));
        skeleton.SetJointRotation(5, turn.axes);
        skeleton.Evaluate(sampler);
        skeleton.ApplyRootTransform(turn);
        skeleton.ClearOverrides();
        skeleton.EvaluateFlat(sampler);
        skeleton.EvaluateRoot(sampler);
        ConvertPoseToLocal(skeleton, pose);
    }
    // Read before the assertion, so that nothing the test framework allocates can enter the count.
    const uint32_t after = AllocationsSoFar();
    EXPECT_EQ(after, before);
}

// The single-precision steps (squared lengths, square roots and inverted
// lengths as floats) agree bit for bit with numpy's float32 arithmetic.
TEST(SkeletonEvaluatorTest, OrthonormalisationMatchesNumpyFloat32) {
    if (!PythonAvailable()) GTEST_SKIP() << "needs /usr/bin/python3";
    std::mt19937 random(66);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    constexpr int kCases = 200;
    std::vector<double> inputs;
    for (int i = 0; i < kCases; ++i) {
        // One case is ten doubles: nine axis components and then the scale. The script's step of
        // 10 and the indexing further down rely on this layout.
        for (int k = 0; k < 9; ++k) inputs.push_back(value(random));
        // Rounded to a float, so that holding the scale in single precision cannot change it.
        inputs.push_back(float(std::abs(value(random))));  // the root scale
    }
    // Vectors stay in double precision; squared lengths, square roots and reciprocals are float32,
    // and the cross product is rounded only for the handedness test. For a mirrored input z is
    // negated, which also flips y = z cross x, so the second negation restores y and only z ends
    // up reversed.
    const std::string script = R"(
import struct, sys
import numpy as np
f32 = np.float32

def inverse_length(v):
    squared = f32(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
    return float(f32(1.0) / np.sqrt(squared))

def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]

def scaled(v, k):
    return [c * k for c in v]

data = bytes.fromhex(sys.argv[1])
values = struct.unpack('<%dd' % (len(data) // 8), data)
for i in range(0, len(values), 10):
    ax, ay, az, s = values[i:i + 3], values[i + 3:i + 6], values[i + 6:i + 9], values[i + 9]
    rounded = [float(f32(c)) for c in cross(ax, ay)]
    mirrored = not (rounded[0] * az[0] + rounded[1] * az[1] + rounded[2] * az[2] > 0.0)
    x = scaled(ax, inverse_length(ax))
    z = cross(x, ay)
    z = scaled(z, inverse_length(z))
    if mirrored:
        z = [-c for c in z]
    y = cross(z, x)
    y = scaled(y, inverse_length(y))
    if mirrored:
        y = [-c for c in y]
    longest = max(f32(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) for a in (ax, ay, az))
    out = scaled(x, s) + scaled(y, s) + scaled(z, s) + [float(np.sqrt(longest))]
    print(struct.pack('<10d', *out).hex())
)";
    bool ok = false;
    // The inputs travel as the hex of their raw bytes, so no decimal conversion alters a bit. The
    // script unpacks and packs them as little-endian, which the host must match.
    const std::string out = RunPython(
        script,
        {HexBytes(reinterpret_cast<const char*>(inputs.data()), inputs.size() * sizeof(double))},
        &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    for (int i = 0; i < kCases; ++i) {
        const double* in = &inputs[10 * i];
        Transform3d t = {{{in[0], in[1], in[2]}, {in[3], in[4], in[5]}, {in[6], in[7], in[8]}},
                         {0, 0, 0}};
        // Has to be read first, as OrthonormalizeScaled rewrites the axes in place.
        const double longest = LongestAxisLength(t.axes);
        Basis3d last;
        ASSERT_TRUE(OrthonormalizeScaled(t, in[9], last));
        // The order must match the list the script packs: x, y and z, already scaled, then the
        // longest length.
        const double ours[10] = {t.axes.axisX.x, t.axes.axisX.y, t.axes.axisX.z, t.axes.axisY.x,
                                 t.axes.axisY.y, t.axes.axisY.z, t.axes.axisZ.x, t.axes.axisZ.y,
                                 t.axes.axisZ.z, longest};
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        // Comparing hex compares bits, so a difference in the last place or in the sign of a zero
        // fails.
        EXPECT_EQ(HexBytes(reinterpret_cast<const char*>(ours), sizeof(ours)), line)
            << "case " << i;
    }
}

// A pose set with its rigid product: the product is the pose after the
// transposed rest exactly, the skinning matrix the pose after the inverse
// rest (to float precision for a rigid rest, exactly for a scaled one).
TEST(SkeletonEvaluatorTest, JointPoseSetsSkinWithTheRigidProduct) {
    Transform3d turned;
    turned.axes.SetAxisAngle(0.7, 0.6, 0.0, 0.8);
    turned.translation = {1.5, -2.0, 0.25};
    Transform3d scaled = Translation(0, 1, 0);
    scaled.axes.SetScaledIdentity(2.0);
    struct Case {
        const char* label;
        Transform3d rest;
        // Whether skinning can be compared for equality. Halving for a scale of 2 is exact in
        // binary, whereas the turned axes are rounded and need a tolerance.
        bool exact;
    };
    const Case cases[] = {
        {"moved", Translation(1, 2, 3), true}, {"turned", turned, false}, {"scaled", scaled, true}};
    Transform3d pose;
    pose.axes.SetAxisAngle(-1.1, 0.0, 1.0, 0.0);
    pose.translation = {4.0, 0.5, -3.0};
    for (const Case& c : cases) {
        SkeletonBlock block({{Translation(0, 0, 0), -1, 0}, {c.rest, 0, 0}}, {0, 1});
        SkeletonEvaluator evaluator;
        ASSERT_TRUE(evaluator.SetSkeleton(block.data()));
        Transform34f product;
        // One call stores the pose, sets the override bits, updates the skinning matrix and
        // returns the rigid product.
        evaluator.SetJointPose(1, pose, product);
        ExpectTransformEq(evaluator.Joints()[1], pose, c.label);
        EXPECT_EQ(evaluator.OverrideBytes()[1] & kOverrideTransform, kOverrideTransform);
        const Transform3d& rest = evaluator.RestTransform(1);
        // Reading the rest axes by columns gives the transpose, which is the inverse only for a
        // rigid rest. With the scale of 2 and translation (0,1,0) the transpose yields axes of 2
        // and translation (0,-2,0), while the true inverse has 0.5 and (0,-0.5,0). The product and
        // the skinning matrix therefore differ in that case.
        Transform3d rigid = {{{rest.axes.axisX.x, rest.axes.axisY.x, rest.axes.axisZ.x},
                              {rest.axes.axisX.y, rest.axes.axisY.y, rest.axes.axisZ.y},
                              {rest.axes.axisX.z, rest.axes.axisY.z, rest.axes.axisZ.z}},
                             {0, 0, 0}};
        rigid.axes.MultiplyVector(rest.translation, rigid.translation);
        rigid.translation.Negate();
        Transform34f want;
        pose.ComposeToFloat(rigid, want);
        Transform3d wide;
        wide.FromFloat(want);
        ExpectSkinEq(product, wide, c.label);
        const Transform3d skin = Skin(pose, rest);
        if (c.exact) {
            ExpectSkinEq(evaluator.SkinMatrices()[1], skin, c.label);
        } else {
            Transform3d got;
            got.FromFloat(evaluator.SkinMatrices()[1]);
            const Vector3d* a[4] = {&got.axes.axisX, &got.axes.axisY, &got.axes.axisZ,
                                    &got.translation};
            const Vector3d* b[4] = {&skin.axes.axisX, &skin.axes.axisY, &skin.axes.axisZ,
                                    &skin.translation};
            for (int k = 0; k < 4; ++k) {
                EXPECT_NEAR(a[k]->x, b[k]->x, 1e-6) << c.label << " row " << k;
                EXPECT_NEAR(a[k]->y, b[k]->y, 1e-6) << c.label << " row " << k;
                EXPECT_NEAR(a[k]->z, b[k]->z, 1e-6) << c.label << " row " << k;
            }
        }
    }
}

// Each pass clears the evaluated bytes and sets those it composes; a stored
// transform sets its joint's; a pass that does not run changes nothing.
TEST(SkeletonEvaluatorTest, EvaluatedBytesFollowEachPass) {
    // Joint 2 is a second root the order list leaves out.
    SkeletonBlock block({{Translation(0, 0, 0), -1, 0},
                         {Translation(0, 1, 0), 0, 0},
                         {Translation(5, 0, 0), -1, 0}},
                        {0, 1});
    ASSERT_TRUE(block.Passes());
    ScriptedSampler sampler({Translation(0, 0, 0), Translation(0, 1, 0), Translation(5, 0, 0)});
    SkeletonEvaluator evaluator;
    ASSERT_TRUE(evaluator.SetSkeleton(block.data()));
    // Probes one index beyond each end as well; joints -1 and 3 do not exist and must read as not
    // evaluated.
    const auto bytes = [&evaluator] {
        std::string out;
        for (int j = -1; j <= 3; ++j) out += evaluator.IsJointEvaluated(j) ? '1' : '0';
        return out;
    };
    struct Step {
        const char* label;
        std::function<void()> run;
        const char* want;  // joints -1 to 3
    };
    // The steps share one evaluator and run in order, so each expected string builds on the one
    // before. The order list skips joint 2 (01100), while index order reaches it (01110). A root
    // pass leaves joint 0 alone set (01000), and storing a transform adds joint 2 without clearing
    // anything (01010).
    const Step steps[] = {
        {"bound", [] {}, "01110"},
        {"order list", [&] { evaluator.Evaluate(sampler); }, "01100"},
        {"index order", [&] { evaluator.EvaluateInIndexOrder(sampler); }, "01110"},
        {"root only", [&] { evaluator.EvaluateRoot(sampler); }, "01000"},
        {"stored transform", [&] { evaluator.SetJointTransform(2, Translation(1, 1, 1)); },
         "01010"},
        {"not ready",
         [&] {
             // The refused pass must keep 01010 from the step before. Readiness is restored here
             // because the flat step that follows uses the same sampler.
             sampler.ready = false;
             evaluator.EvaluateInIndexOrder(sampler);
             sampler.ready = true;
         },
         "01010"},
        {"flat", [&] { evaluator.EvaluateFlat(sampler); }, "01110"},
    };
    for (const Step& step : steps) {
        step.run();
        EXPECT_EQ(bytes(), step.want) << step.label;
    }
}

}  // namespace
