// ClipJointSampler: clip choice, seek and advance with their boundary calls,
// the rest pose of joints without a track, the root offset, and root motion
// over many frames and wraps against numpy's composition of the clip's root
// poses.

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "model/animation/clip_joint_sampler.h"
#include "model/skeleton/simple_skeleton.h"
#include "support/python_reference.h"

using namespace model;

namespace {

// Joints: 0 the root, 1 under it, 2 detached under 1 (no track in any clip).
// Clips: 0 walk (loops), 1 the same once, 2 mapped (joint 1 plays the root
// track, joint 0 none), 3 from a sub-element that is not loaded.
tools::ModelDesc Walker() {
    tools::ModelDesc m;
    m.joints = {{"hips", -1, RestAt(0, 0, 0), 0},
                {"spine", 0, RestAt(0, 1, 0), 0},
                {"tail", 1, RestAt(0, 2, 0), kJointDetached}};
    m.subElements = {"shared\\walk", "shared\\away"};
    m.clips = {{"walk", 0, 0, 0, 2.0f, true, 0, {}},
               {"once", 0, 0, 0, 2.0f, false, 0, {}},
               {"mapped", 0, 0, 0, 2.0f, true, 0, {-1, 0, -1}},
               {"away", 1, 0, 0, 2.0f, true, 0, {}}};
    return m;
}

class ClipSamplerTest : public ::testing::Test {
protected:
    ClipSamplerTest() : curves_({WalkRoot, Spine}, 121, 2.0), rig_(Walker(), curves_) {
        EXPECT_TRUE(curves_.Valid());
        EXPECT_TRUE(skeleton_.SetSkeleton(rig_.Skeleton()));
    }

    PackedCurves curves_;
    ClipRig rig_;
    SkeletonEvaluator skeleton_;
};

// Writes down the boundary calls.
class LoggingSampler : public ClipJointSampler {
public:
    using ClipJointSampler::ClipJointSampler;
    void OnTimeRange(double from, double to) override {
        char line[64];
        snprintf(line, sizeof line, "range %g %g; ", from, to);
        log += line;
    }
    void OnWrap(int direction) override { log += "wrap " + std::to_string(direction) + "; "; }
    std::string log;
};

TEST_F(ClipSamplerTest, SetClipTakesLoadedClipsAndClearsOnTheRest) {
    struct Case {
        int clip;
        bool set;
        uint32_t flags;  // of the sampler afterwards
    } cases[] = {
        {-1, false, kClipLoops},
        {4, false, kClipLoops},  // the clip count
        {3, false, kClipLoops},  // curves not loaded
        {0, true, kClipStarted | kClipSet | kClipLoops},
        {1, true, kClipStarted | kClipSet},
        {2, true, kClipStarted | kClipSet | kClipLoops | kClipJointMap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        ClipJointSampler sampler(&skeleton_);
        sampler.SetClip(0);
        sampler.Seek(0.5);
        sampler.SetClip(c.clip);
        EXPECT_EQ(sampler.flags, c.flags);
        EXPECT_EQ(sampler.Clip(), c.set ? c.clip : -1);
        EXPECT_EQ(sampler.Record() != nullptr, c.set);
        if (c.set) {
            EXPECT_EQ(sampler.Length(), 2.0);
        }
    }
}

TEST_F(ClipSamplerTest, SeekWrapsALoopingClipAndClampsTheSampleOfAnother) {
    struct Case {
        int clip;
        double phase;
        double time;
        double sampledAt;
    } cases[] = {
        {0, 1.25, 0.25, 0.25}, {1, 1.25, 1.25, 1.0}, {0, -0.25, 0.75, 0.75}, {1, 0.5, 0.5, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        ClipJointSampler sampler(&skeleton_);
        sampler.SetClip(c.clip);
        sampler.Seek(c.phase);
        EXPECT_EQ(sampler.Time(), c.time);
        EXPECT_NE(sampler.flags & kClipStarted, 0u);
        EXPECT_LT(Difference(sampler.Reference(), ToTransform(WalkRoot(c.sampledAt))), 2e-3);
        EXPECT_EQ(Difference(sampler.Placement(), sampler.Reference()), 0.0);
    }
    // Without a clip the reference is joint 0's rest pose and play does not start.
    ClipJointSampler idle(&skeleton_);
    idle.Seek(0.5);
    EXPECT_EQ(idle.flags & kClipStarted, 0u);
    EXPECT_EQ(Difference(idle.Reference(), Identity3d()), 0.0);
}

TEST_F(ClipSamplerTest, AdvanceCallsItsBoundariesInOrder) {
    struct Case {
        int clip;
        double start;
        double delta;
        double time;
        const char* log;
    } cases[] = {
        {0, 0.9, 0.3, 0.2, "range 0.9 1; wrap 1; range 0 0.2; "},
        {1, 0.2, -0.5, 0.0, "range 0.2 0; "},
        {0, 0.2, -0.5, 0.7, "range 0.2 0; wrap -1; range 1 0.7; "},
        {1, 0.9, 0.3, 1.0, "range 0.9 1; "},
        {0, 0.5, NAN, 0.5, ""},
        {0, 0.5, INFINITY, 0.5, ""},
        // Whole cycles before the last wrap are cut.
        {0, 0.5, 1e9 + 0.25, 0.75, "range 0.5 1; wrap 1; range 0 0.75; "},
        {0, 0.5, -(1e9 + 0.25), 0.25, "range 0.5 0; wrap -1; range 1 0.25; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.delta));
        LoggingSampler sampler(&skeleton_);
        sampler.SetClip(c.clip);
        sampler.Seek(c.start);
        sampler.Advance(c.delta);
        EXPECT_NEAR(sampler.Time(), c.time, 1e-12);
        EXPECT_EQ(sampler.log, c.log);
    }
    // Before Seek nothing moves.
    LoggingSampler unstarted(&skeleton_);
    unstarted.SetClip(0);
    unstarted.Advance(0.3);
    unstarted.AdvanceTime(1.0, 1.0);
    EXPECT_EQ(unstarted.Time(), 0.0);
    EXPECT_EQ(unstarted.log, "");
    // AdvanceTime moves by time over the clip length, times the speed.
    LoggingSampler timed(&skeleton_);
    timed.SetClip(0);
    timed.Seek(0.1);
    timed.AdvanceTime(0.5, 0.8);
    EXPECT_NEAR(timed.Time(), 0.3, 1e-12);
}

// A wrap re-bases the reference, so across it the root continues by the
// clip's motion to the end plus the motion from the start.
TEST_F(ClipSamplerTest, RootMotionAcrossWrapsMatchesNumpyComposition) {
    std::vector<double> deltas;
    for (int i = 0; i < 40; ++i) deltas.push_back(0.07);
    for (double d : {2.3, -0.45, 0.9, 3.2, -1.7, 0.01, 0.6}) deltas.push_back(d);
    ClipJointSampler sampler(&skeleton_);
    sampler.SetClip(0);
    sampler.Seek(0.1);
    std::vector<std::string> arguments = {"0.1"};
    for (double d : deltas) {
        sampler.Advance(d);
        sampler.End();
        char text[32];
        snprintf(text, sizeof text, "%.17g", d);
        arguments.push_back(text);
    }
    bool ok = false;
    const std::string out = RunPython(R"(
import sys, numpy as np
def pose(t):  # the walking root at phase t, 2 t forward; the engine's axes of
    a = -0.6 * t  # a turn by a about z are the rows of the turn by a
    m = np.eye(4)
    m[:2, :2] = [[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]]
    m[0, 3] = 2 * t
    return m
t = float(sys.argv[1])
placement = pose(t)
for d in map(float, sys.argv[2:]):
    while d != 0:
        if t + d > 1:
            placement = placement @ np.linalg.inv(pose(t)) @ pose(1)
            d -= 1 - t; t = 0
        elif t + d < 0:
            placement = placement @ np.linalg.inv(pose(t)) @ pose(0)
            d += t; t = 1
        else:
            placement = placement @ np.linalg.inv(pose(t)) @ pose(t + d)
            t += d; d = 0
print(' '.join('%.12g' % v for v in list(placement[:3, 0]) + list(placement[:3, 1]) +
               list(placement[:3, 2]) + list(placement[:3, 3])))
)",
                                      arguments, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream words(out);
    double v[12];
    for (double& x : v) words >> x;
    Transform3d expected;
    expected.axes.axisX = {v[0], v[1], v[2]};
    expected.axes.axisY = {v[3], v[4], v[5]};
    expected.axes.axisZ = {v[6], v[7], v[8]};
    expected.translation = {v[9], v[10], v[11]};
    // The root walked well away. Within a cycle the steps telescope; each of
    // the 13 wraps adds the packed keys' error at the clip's ends (about
    // 1e-3, turned through the distance walked). A wrap without the re-based
    // reference would be off by whole units.
    EXPECT_GT(std::hypot(expected.translation.x, expected.translation.y), 2.0);
    EXPECT_LT(Difference(sampler.Placement(), expected), 0.08);

    // TakeRootMotion gives the step from the new reference back to the old.
    sampler.Advance(0.2);
    const Transform3d before = sampler.Reference();
    const Transform3d motion = sampler.TakeRootMotion();
    Transform3d back = sampler.Reference();
    motion.ApplyTo(back);
    EXPECT_LT(Difference(back, before), 1e-6);
}

// Joint 0 lands on the evaluator's root whether the clip starts it at the
// origin or leaves it at rest; a joint without a track keeps its rest pose
// under its parent, a detached one placed by the sampler.
TEST_F(ClipSamplerTest, EvaluationPlacesTheRootAndRestsJointsWithoutTracks) {
    Transform3d root = ToTransform({{5.0f, -1.0f, 0.5f}, AxisAngle(0, 1, 1, 0.7)});
    struct Case {
        int clip;
        double phase;
        TrackPose (*spine)(double);  // what joint 1 plays
    } cases[] = {{0, 0.0, Spine}, {2, 0.3, WalkRoot}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        ClipJointSampler sampler(&skeleton_);
        sampler.SetClip(c.clip);
        sampler.Seek(c.phase);
        skeleton_.SetRootTransform(root);
        skeleton_.ClearOverrides();
        skeleton_.EvaluateInIndexOrder(sampler);
        const Transform3d* joints = skeleton_.Joints();
        EXPECT_LT(Difference(joints[0], root), 2e-3);
        Transform3d spine = ToTransform(c.spine(c.phase));
        joints[0].ApplyTo(spine);
        EXPECT_LT(Difference(joints[1], spine), 2e-3);
        Transform3d tail = Identity3d();
        tail.translation = {0, 1, 0};
        joints[1].ApplyTo(tail);
        EXPECT_LT(Difference(joints[2], tail), 1e-9);
    }
}

TEST_F(ClipSamplerTest, TrackQueriesFollowTheJointMap) {
    struct Case {
        int clip;
        int tracks[3];
    } cases[] = {{-1, {-1, -1, -1}}, {0, {0, 1, 2}}, {2, {-1, 0, -1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        ClipJointSampler sampler(&skeleton_);
        sampler.SetClip(c.clip);
        for (int joint = 0; joint < 3; ++joint) {
            EXPECT_EQ(sampler.TrackOf(joint), c.tracks[joint]);
            EXPECT_EQ(sampler.IsJointAnimated(joint), c.tracks[joint] != -1);
            const Vector3d delta = sampler.GetMotionDelta(joint);
            EXPECT_EQ(delta.x * delta.x + delta.y * delta.y + delta.z * delta.z, 0.0);
        }
    }
}

// Every model's default evaluator plays its clips through the sampler.
TEST_F(ClipSamplerTest, SimpleSkeletonPlaysAClip) {
    SimpleSkeleton simple;
    ASSERT_TRUE(simple.SetSkeleton(rig_.Skeleton()));
    EXPECT_EQ(simple.PlayClip(0, 0.25), &simple.Sampler());
    simple.AdvanceTime(0.5, 1.0);  // a quarter of the 2-unit clip
    simple.AdvancePhase(0.1);
    EXPECT_NEAR(simple.Sampler().Time(), 0.6, 1e-12);
    simple.Step();
    Transform3d spine = ToTransform(Spine(0.6));
    simple.Joints()[0].ApplyTo(spine);
    EXPECT_LT(Difference(simple.Joints()[1], spine), 2e-3);
    // A clip that cannot play leaves the rest pose and answers none.
    for (int clip : {3, -1}) {
        EXPECT_EQ(simple.PlayClip(clip, 0.5), nullptr);
        simple.Step();
        Transform3d rest = simple.LocalRest(1);
        simple.Joints()[0].ApplyTo(rest);
        EXPECT_LT(Difference(simple.Joints()[1], rest), 1e-9) << clip;
    }
    simple.StopClip();
    EXPECT_EQ(simple.Sampler().Clip(), -1);
}

}  // namespace
