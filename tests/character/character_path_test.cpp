// Placement, paths and path requests: the circle-segment parameter against
// numpy.roots, the state word of a cancelled command, what each result kind
// leaves, the advance along a path, MoveTo while busy, placement with and
// without ground snap, and turning only while a placement is pending.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/path_link.h"
#include "character/path_request.h"
#include "character_path_fixture.h"
#include "support/python_reference.h"

using namespace character;

namespace {

// A scene without a navigation world.
class NoNavigation : public PathFinderLink {
public:
    bool HasNavigation(ModelScene*) override { return false; }
    int32_t SubmitPath(ModelScene*, PathPlan::Command&) override {
        // Counts calls that should not happen: without navigation, the character must not submit a
        // command.
        ++submitted;
        return -1;
    }
    int submitted = 0;
};

// Keeps submitted commands queued until the test runs them.
class HeldNavigation : public PathFinderLink {
public:
    bool HasNavigation(ModelScene*) override { return true; }
    int32_t SubmitPath(ModelScene*, PathPlan::Command& command) override {
        // Points at the command inside the character's path, so it is valid only while that
        // character lives.
        held = &command;
        // Prepares the command with GoStraight as its work but does not run it; the test plays the
        // worker later.
        return PreparePathCommand(command, &GoStraight);
    }
    PathPlan::Command* held = nullptr;
};

// Installs a link for one block and puts the previous one back at its end. Declare it after the
// link it installs: locals are destroyed in reverse order, so the link is uninstalled before it
// dies.
class LinkScope {
public:
    explicit LinkScope(PathFinderLink* link) : previous_(SetPathFinderLink(link)) {}
    ~LinkScope() { SetPathFinderLink(previous_); }

private:
    PathFinderLink* previous_;
};

// The expected value is the larger root of the circle and line equation, where the segment leaves
// the circle, or -1 if that lies outside 0 to 1. For radius 1 at the origin and a segment from (0,
// 0) to (3, 0), 9s² - 1 = 0 gives s = 1/3. With radius 5 and a segment from (1, 0) to (2, 0), the
// root is 4, so the answer is -1.
TEST(PathGeometry, CircleLeavesSegmentAgainstNumpyRoots) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    struct Row {
        // Centre, radius and the two segment ends, given as x and z; the heights are added at the
        // call.
        float p[2], r, a[2], b[2];
    } rows[] = {
        {{0, 0}, 1, {0, 0}, {3, 0}},    {{0, 0}, 2, {-1, 1}, {4, 1}},
        {{1, 1}, 0.5f, {0, 0}, {0, 5}}, {{0, 0}, 1, {2, 2}, {3, 3}},
        {{0, 0}, 5, {1, 0}, {2, 0}},    {{0.3f, -0.2f}, 1.7f, {-2, -2}, {2.5f, 1.25f}},
        {{0, 0}, 1, {1, 1}, {1, 1}},    {{10, 10}, 3, {9, 11}, {20, -4}},
    };
    std::string args;
    for (const Row& w : rows) {
        char text[200];
        // Nine significant digits bring a float back exactly, so both sides work on the same
        // input. Seven such numbers fit easily in the buffer.
        std::snprintf(text, sizeof text, "%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g;", w.p[0], w.p[1], w.r,
                      w.a[0], w.a[1], w.b[0], w.b[1]);
        args += text;
    }
    bool ok = false;
    const std::string printed = RunPython(
        "import numpy as np, sys\n"
        "out = []\n"
        "for row in sys.argv[1].split(';'):\n"
        "    if not row: continue\n"
        "    px, pz, r, ax, az, bx, bz = [float(v) for v in row.split(',')]\n"
        "    dx, dz, fx, fz = bx - ax, bz - az, ax - px, az - pz\n"
        "    a = dx * dx + dz * dz\n"
        "    if a == 0: out.append(-1.0); continue\n"
        "    roots = [x.real for x in np.roots([a, 2 * (fx * dx + fz * dz), fx * fx + fz * fz - r "
        "* "
        "r]) if abs(x.imag) < 1e-12]\n"
        "    s = max(roots) if roots else -1.0\n"
        "    out.append(s if 0 <= s <= 1 else -1.0)\n"
        "print(' '.join('%.9g' % s for s in out))\n",
        {args}, &ok);
    ASSERT_TRUE(ok) << printed;
    size_t at = 0;
    for (const Row& w : rows) {
        size_t used = 0;
        // Reads one number and reports how many characters it took, leading blank included, so the
        // next read starts right behind it.
        const double expected = std::stod(printed.substr(at), &used);
        at += used;
        // The ends get heights of 7 and -7 while the reference knows only x and z, so the match
        // also shows that height plays no part.
        const float s = CircleLeavesSegment({w.p[0], 0, w.p[1]}, w.r, {w.a[0], 7, w.a[1]},
                                            {w.b[0], -7, w.b[1]});
        EXPECT_NEAR(s, expected, 1e-6) << w.p[0] << " " << w.r;
    }
}

TEST(PathRequestState, CancelMovesTheStateWord) {
    struct Row {
        // A queued or running command still belongs to a worker, so it can only be marked as
        // cancelled. A finished one has no worker left and goes straight back to idle.
        int32_t from, to;
    } rows[] = {{kCommandIdle, kCommandIdle},
                {kCommandQueued, kCommandCancelled},
                {kCommandRunning, kCommandCancelled},
                {kCommandDone, kCommandIdle},
                {kCommandCancelled, kCommandCancelled}};
    for (const Row& row : rows) {
        PathRequest path;
        // Fills the path first, so that the zero checks below prove that Cancel cleared it.
        path.SetSinglePoint({1, 2, 3});
        path.arrived = path.setUp = path.jumpPending = 1;
        path.segment = 4;
        path.command.state = row.from;
        path.Cancel();
        EXPECT_EQ(path.command.State(), row.to) << row.from;
        // None of these can be negative here, so a sum of zero means that each one is zero.
        EXPECT_EQ(path.points.count + path.kinds.count + path.segment, 0) << row.from;
        EXPECT_EQ(path.valid + path.arrived + path.setUp + path.jumpPending, 0) << row.from;
        EXPECT_EQ(path.target.x, 0.0f);
    }
}

TEST(PathRequestState, CompleteSwapsTheResult) {
    PathPlan::Command command;
    PathResult given;
    given.kind = 2;
    given.count = 1;
    given.points.resize(1);
    given.points[0].x = 4.0f;
    given.text = String::FromCString("found");
    given.words[5] = 9;
    // Taken before the call: finding the same address in the command afterwards proves that the
    // array itself changed hands.
    const PathResultPoint* held = given.points.data();
    command.Complete(given);
    EXPECT_EQ(command.result.kind, 2);
    EXPECT_EQ(command.result.points.data(), held);  // handed over, not copied
    EXPECT_EQ(std::string(command.result.text.Data()), "found");
    EXPECT_EQ(command.result.words[5], 9);
    // The caller is left with what the command held before, which here is an empty result.
    EXPECT_EQ(given.kind, 0);
    EXPECT_TRUE(given.points.empty());
}

TEST(PathFollowing, WhatEachResultKindLeaves) {
    test_support::PlacedCharacter<> placed;
    Character& c = *placed.c;
    c.PlaceAt({0, 0, 0});
    struct Row {
        int32_t kind;
        // Decides what kinds 3 and 5 do: with 0 the path is dropped, with 1 the character heads
        // straight for the goal. Kinds 0, 4 and 6 go straight even when it starts at 0, and leave
        // it at 1.
        int32_t fallbackBefore;
        int32_t count;   // the record's count; three points are held
        int32_t points;  // path points after
        int32_t fallbackAfter;
    } rows[] = {
        {1, 1, 3, 3, 0}, {2, 1, 3, 3, 0},  {1, 0, 9, 3, 0},  // count beyond the points
        {2, 0, 2, 2, 0}, {1, 1, -4, 1, 1},                   // no points: straight
        {0, 0, 3, 1, 1}, {4, 0, 3, 1, 1},  {6, 0, 3, 1, 1}, {3, 0, 3, 0, 0},
        {5, 0, 3, 0, 0}, {3, 1, 3, 1, 1},  {5, 1, 3, 1, 1},
    };
    for (const Row& row : rows) {
        // The rows share one character, so the path of the previous row has to go first. The
        // fallback flag is set after this call so that the row's value is the one in force.
        c.CancelPath();
        c.path.fallback = row.fallbackBefore;
        PathPlan::Command& command = c.path.command;
        // Differs from all the result points, so a target of (7, 8) can only come from going
        // straight to the goal.
        command.goal = {7, 0, 8};
        command.result.kind = row.kind;
        command.result.count = row.count;
        // Three points are held whatever the count says: a count of 9 must be cut to 3, a count of
        // 2 uses only the first two, and -4 counts as none.
        command.result.points.assign(3, PathResultPoint());
        for (int i = 0; i < 3; ++i) {
            command.result.points[size_t(i)].x = float(i + 1);
            command.result.points[size_t(i)].kind = i;
        }
        // Marks the result as ready, which is what makes PathFollow take it up; doing so returns
        // the command to idle.
        command.state = kCommandDone;
        c.PathFollow();
        const std::string name =
            std::to_string(row.kind) + "/" + std::to_string(row.fallbackBefore);
        EXPECT_EQ(command.State(), kCommandIdle) << name;
        EXPECT_EQ(c.path.points.count, row.points) << name;
        EXPECT_EQ(c.path.valid, row.points > 0 ? 1 : 0) << name;
        if (row.kind == 1 || row.kind == 2) {
            if (row.points > 1) {
                EXPECT_EQ(c.path.target.x, 1.0f) << name;
            }
        } else if (row.points == 1) {
            EXPECT_EQ(c.path.target.x, 7.0f) << name;
            EXPECT_EQ(c.path.target.z, 8.0f) << name;
        }
    }
}

TEST(PathFollowing, AdvanceAlongAPath) {
    // The radius decides only whether the end is reached; the target is sought at least 1 ahead.
    // With radius 0 at the origin, the segment from z 0.5 to z 4 leaves the circle of radius 1 at
    // s = 0.5 / 3.5 = 1/7, which puts the target at z = 1.
    struct Row {
        const char* name;
        std::vector<Vector3f> points;
        std::vector<int32_t> kinds;
        Vector3f p;
        float r;
        bool answer;
        int32_t segment;
        Vector3f target;
        // setUp is set once the last point lies within the look-ahead, even if it is not yet
        // reached: at distance 0.5 with radius 0 the answer is still false. jumpPending is set on
        // coming to a point of kind 2, and the target then stays where it was.
        uint8_t setUp, jumpPending;
    } rows[] = {
        {"single point, radius 0", {{0, 0, 5}}, {0}, {0, 0, 4.5f}, 0.0f, false, 0, {0, 0, 5}, 1, 0},
        {"single point within reach",
         {{0, 0, 5}},
         {0},
         {0, 0, 4.5f},
         0.6f,
         true,
         0,
         {0, 0, 5},
         1,
         0},
        {"target out of reach", {{0, 0, 5}}, {0}, {0, 0, 0}, 0.5f, false, 0, {0, 0, 5}, 0, 0},
        {"leaves the second segment",
         {{0, 0, 0}, {0, 0, 0.5f}, {0, 0, 4}},
         {0, 0, 0},
         {0, 0, 0},
         0.0f,
         false,
         1,
         {0, 0, 1},
         0,
         0},
        {"zero-length segment passed",
         {{0, 0, 0}, {0, 0, 0}, {0, 0, 3}},
         {0, 0, 0},
         {0, 0, 0},
         0.0f,
         false,
         1,
         {0, 0, 1},
         0,
         0},
        {"the last point",
         {{0, 0, 0}, {0, 0, 0.5f}, {0.5f, 0, 0.5f}},
         {0, 0, 0},
         {0, 0, 0},
         2.0f,
         true,
         2,
         {0.5f, 0, 0.5f},
         1,
         0},
        {"a jump point",
         {{0, 0, 0}, {0, 0, 0.5f}, {0, 0, 4}},
         {0, 2, 0},
         {0, 0, 0},
         0.0f,
         false,
         1,
         {0, 0, 0},
         0,
         1},
    };
    for (const Row& row : rows) {
        PathRequest path;
        for (size_t i = 0; i < row.points.size(); ++i) {
            path.points.Add(row.points[i]);
            path.kinds.Add(row.kinds[i]);
        }
        // Advance moves an existing target, so the path starts out aimed at its first point.
        path.target = row.points[0];
        path.valid = 1;
        EXPECT_EQ(path.Advance(row.p, row.r), row.answer) << row.name;
        EXPECT_EQ(path.segment, row.segment) << row.name;
        EXPECT_NEAR(path.target.x, row.target.x, 1e-6) << row.name;
        EXPECT_NEAR(path.target.z, row.target.z, 1e-6) << row.name;
        EXPECT_EQ(path.setUp, row.setUp) << row.name;
        EXPECT_EQ(path.jumpPending, row.jumpPending) << row.name;
        // A pending jump holds the path until the state machine clears it.
        if (row.jumpPending != 0) {
            // Radius 5 would take in the last point, 4 away, so only the pending jump can make
            // this false.
            EXPECT_FALSE(path.Advance(row.p, 5.0f)) << row.name;
        }
    }
}

TEST(PathFollowing, MoveToAndRequestPath) {
    test_support::PlacedCharacter<> placed;
    Character& c = *placed.c;
    c.PlaceAt({0, 0, 0});
    // Handed on with the command; the last value is checked there below.
    const float extra[3] = {1, 2, 3};
    {
        HeldNavigation navigation;
        LinkScope scope(&navigation);
        // Zero means accepted. The command now waits in the held link, so no path is valid yet.
        EXPECT_EQ(c.RequestPath({4, 0, 4}, extra, 0.5f), 0);
        EXPECT_EQ(navigation.held, &c.path.command);
        EXPECT_EQ(c.path.command.searchLimit, 25.0f);
        EXPECT_EQ(c.path.command.heightLimit, 8.0f);
        EXPECT_EQ(c.path.command.jumpHeight, placed.package.dynamics.jumpHeight);
        EXPECT_EQ(c.path.command.start.y, 1.0f);  // at eye level
        EXPECT_EQ(c.path.command.extra[2], 3.0f);
        // Busy: queued, then running; MoveTo and RequestPath do nothing.
        for (const int32_t word : {kCommandQueued, kCommandRunning}) {
            // Set by hand, as no worker runs here to move the command on.
            c.path.command.state = word;
            c.MoveTo({9, 0, 9});
            // While busy, the answer is the current state word and the goal of the first request
            // stays.
            EXPECT_EQ(c.RequestPath({9, 0, 9}, extra, 0.0f), word);
            EXPECT_EQ(c.path.command.goal.x, 4.0f);
            EXPECT_EQ(c.path.valid, 0);
        }
        // Cancelled while queued: the worker still runs it, then 0.
        c.path.command.state = kCommandQueued;
        c.CancelPath();
        EXPECT_EQ(c.path.command.State(), kCommandCancelled);
        // A cancelled command can still be taken. The order is take, run, finish, and finishing
        // turns cancelled into idle and not into done, so PathFollow finds no result to use.
        ASSERT_TRUE(TakePathCommand(c.path.command));
        RunPathCommand(c.path.command, nullptr);
        FinishPathCommand(c.path.command);
        EXPECT_EQ(c.path.command.State(), kCommandIdle);
        EXPECT_FALSE(c.PathFollow());
        EXPECT_EQ(c.path.valid, 0);
    }
    {
        // The stand-in answers at once: go straight to the goal.
        c.MoveTo({3, 0, 4});
        // The held link was uninstalled at the end of the block above, so this request goes to the
        // default one.
        EXPECT_EQ(c.path.command.State(), kCommandDone);
        c.PathFollow();
        EXPECT_EQ(c.path.valid, 1);
        EXPECT_EQ(c.path.points.count, 1);
        EXPECT_EQ(c.path.target.x, 3.0f);
        Vector3f d;
        ASSERT_TRUE(c.GetPathMove(d));
        // The move is a unit vector: the goal (3, 4) is 5 away, which gives 0.6 and 0.8.
        EXPECT_NEAR(d.x, 0.6f, 1e-6);
        EXPECT_NEAR(d.z, 0.8f, 1e-6);
    }
    {
        NoNavigation none;
        LinkScope scope(&none);
        // Drops the path left by the block above, so the valid flag checked below comes from this
        // MoveTo.
        c.CancelPath();
        c.MoveTo({-2, 0, 1});
        EXPECT_EQ(none.submitted, 0);
        // Without navigation, MoveTo sets the goal as a single point itself, while RequestPath
        // changes nothing and answers idle.
        EXPECT_EQ(c.path.valid, 1);
        EXPECT_EQ(c.path.target.x, -2.0f);
        EXPECT_EQ(c.RequestPath({1, 0, 1}, extra, 0.0f), kCommandIdle);
        EXPECT_EQ(none.submitted, 0);
    }
}

TEST(Placement, GroundSnapAndDeepDrops) {
    struct Row {
        const char* name;
        uint8_t snap;
        float y;  // placed at (2, y, -1); the floor is at 0, the root height 1
        bool placed;
        double rootY;
    } rows[] = {
        {"snap from above", 1, 1.5f, true, 0.0},
        {"snap from just above", 1, 0.2f, true, 0.0},
        {"drop too deep", 1, 2.5f, false, 0.0},
        {"no snap", 0, 1.5f, true, 1.5},
    };
    // A new character for each row, so no flag or position carries over from the previous
    // placement.
    for (const Row& row : rows) {
        test_support::PlacedCharacter<> placed;
        Character& c = *placed.c;
        // Must be set before PlaceAt, which reads it to choose between snapping and keeping the
        // given height.
        c.state.groundAlignment = row.snap;
        // An old path that PlaceAt has to drop, even when the placement itself is refused.
        c.path.SetSinglePoint({5, 5, 5});
        c.PlaceAt({2.0f, row.y, -1.0f});
        // With snapping on, a start at 1.5 is brought down to the floor but one at 2.5 is refused,
        // so the limit lies between them. A refused character keeps the not-placed flag, and its
        // position is not checked.
        EXPECT_EQ((c.model->flags & kModelNotPlaced) == 0, row.placed) << row.name;
        EXPECT_EQ(c.path.valid, 0) << row.name;
        if (!row.placed) continue;
        EXPECT_NEAR(placed.Root().y, row.rootY, 1e-6) << row.name;
        EXPECT_NEAR(placed.Root().x, 2.0, 1e-6) << row.name;
        // Airborne is set even after a snap to the floor.
        EXPECT_NE(c.animState.flags & kAnimAirborne, 0u) << row.name;
        EXPECT_NE(c.model->flags & kModelPendingPlacement, 0u) << row.name;
    }
}

TEST(Placement, FaceTowardsOnlyWhileAPlacementIsPending) {
    test_support::PlacedCharacter<> placed;
    Character& c = *placed.c;
    c.PlaceAt({0, 0, 0});
    // Clears the flag PlaceAt has set, so the first turn must be ignored and the z axis keeps
    // pointing along z.
    c.model->flags &= ~kModelPendingPlacement;
    c.FaceTowards({1, 0, 0});
    EXPECT_NEAR(c.anim.RootTransform().axes.axisZ.z, 1.0, 1e-9);
    c.model->flags |= kModelPendingPlacement;
    c.FaceTowards({1, 0, 0});
    // Turning uses up the pending flag, so a second FaceTowards after the same placement would do
    // nothing.
    EXPECT_EQ(c.model->flags & kModelPendingPlacement, 0u);
    EXPECT_NEAR(c.anim.RootTransform().axes.axisZ.x, 1.0, 1e-6);
    // The root joint turns at once together with the root transform, with no pose evaluation in
    // between.
    EXPECT_NEAR(c.anim.Joints()[0].axes.axisZ.x, 1.0, 1e-6);
}

}  // namespace
