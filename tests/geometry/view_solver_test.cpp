#include "geometry/view_solver.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/tri_mesh.h"
#include "geometry_scene.h"
#include "shell/app/app_clock.h"
#include "support/python_reference.h"

using namespace geometry;

namespace {

// (1/tau) times the integral of e^(-s/tau) L(s) over every segment of the
// piecewise-linear history by scipy's quad, plus the oldest point's weight
// e^(-age/tau) for all time before it. Arguments: tau, then age,x,y,z per
// sample, newest first.
constexpr const char* kQuadScript = R"(
import sys, math
from scipy.integrate import quad
tau = float(sys.argv[1])
s = [[float(v) for v in a.split(',')] for a in sys.argv[2:]]
out = []
for c in range(1, 4):
    total = 0.0
    for (s0, *p0), (s1, *p1) in zip(s, s[1:]):
        f = lambda t: math.exp(-t / tau) * (p0[c - 1] + (p1[c - 1] - p0[c - 1]) * (t - s0) / (s1 - s0))
        total += quad(f, s0, s1, epsabs=0, epsrel=1e-13, limit=200)[0] / tau
    total += math.exp(-s[-1][0] / tau) * s[-1][c]
    out.append(repr(total))
print(' '.join(out))
)";

TEST(ViewHistoryTest, SmoothedPointIsTheExponentialIntegralOfTheHistory) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto history = std::make_unique<ViewHistory>();
    for (int trial = 0; trial < 6; ++trial) {
        const double tau = 0.05 + 0.3 * unit(rng);
        const int n = 2 + int(rng() % 40);
        const double now = 100.0 + trial;
        // Samples every 1/60 s or so, newest at now; head wraps past 1023.
        history->tail = 1000;
        history->head = history->tail + n - 1;
        double t = now;
        for (int i = history->head; i >= history->tail; --i) {
            const int slot = ViewHistory::Slot(i);
            history->time[slot] = t;
            history->point[slot] = {10 * unit(rng) - 5, 10 * unit(rng) - 5, 10 * unit(rng) - 5};
            t -= 0.005 + 0.03 * unit(rng);
        }
        std::vector<std::string> arguments = {""};
        char text[128];
        for (int i = history->head; i >= history->tail; --i) {
            const int slot = ViewHistory::Slot(i);
            const Vector3d& p = history->point[slot];
            std::snprintf(text, sizeof(text), "%.17g,%.17g,%.17g,%.17g", now - history->time[slot],
                          p.x, p.y, p.z);
            arguments.push_back(text);
        }
        std::snprintf(text, sizeof(text), "%.17g", tau);
        arguments[0] = text;
        bool ok = false;
        const std::string output = RunPython(kQuadScript, arguments, &ok);
        ASSERT_TRUE(ok) << output;
        std::istringstream values(output);
        double x, y, z;
        ASSERT_TRUE(values >> x >> y >> z) << output;
        Vector3d got;
        history->SmoothedPoint(now, tau, got);
        // The decays are rounded to float and multiply terms p + tau k of up
        // to several hundred (k: the slope of a 5 ms segment), so the sum
        // holds about 1e-5 of rounding.
        EXPECT_NEAR(got.x, x, 1e-4) << trial;
        EXPECT_NEAR(got.y, y, 1e-4) << trial;
        EXPECT_NEAR(got.z, z, 1e-4) << trial;
    }
}

TEST(ViewHistoryTest, ConstantPointsStayAndJumpsDecay) {
    auto history = std::make_unique<ViewHistory>();
    const double tau = 0.1, frame = 1.0 / 60.0, now = 50.0;
    const Vector3d p = {1.25, -3.5, 7.0}, jump = {2.0, 0.0, -1.0};
    // 60 frames: constant, then (from age t on) moved by the jump.
    for (const double t : {-1.0, 0.05, 0.2, 0.5}) {
        history->tail = 0;
        history->head = 59;
        for (int i = 0; i < 60; ++i) {
            history->time[i] = now - (59 - i) * frame;
            Vector3d q = p;
            if (t >= 0.0 && now - history->time[i] <= t + 1e-12) q.Add(jump);
            history->point[i] = q;
        }
        Vector3d got;
        history->SmoothedPoint(now, tau, got);
        if (t < 0.0) {
            // The oldest sample's age is rounded to float for its weight
            // but not for its segment: the weights miss 1 by about 1e-11.
            EXPECT_NEAR(got.x, p.x, 1e-9);
            EXPECT_NEAR(got.y, p.y, 1e-9);
            EXPECT_NEAR(got.z, p.z, 1e-9);
            continue;
        }
        // The jump is spread over the one frame before it.
        const double f = 1.0 - std::exp(-(t + frame / 2) / tau);
        EXPECT_NEAR(got.x - p.x, jump.x * f, 0.02 * std::fabs(jump.x)) << t;
        EXPECT_NEAR(got.z - p.z, jump.z * f, 0.02 * std::fabs(jump.z)) << t;
    }
    Vector3d got;
    history->SmoothedPoint(now, 0.0, got);  // unsmoothed: the newest point
    EXPECT_EQ(got.x, p.x + jump.x);
}

TEST(ViewHistoryTest, SegmentsTooShortForAFloatReciprocalContributeNothing) {
    Vector3d out;
    const Vector3d a = {1, 2, 3}, b = {4, 5, 6};
    ExpAverageSegment(0.1, 0.5, 0.5, a, b, out);
    EXPECT_EQ(out.x, 0.0);
    ExpAverageSegment(0.1, 0.0, 1e-300, a, b, out);
    EXPECT_EQ(out.x, 0.0);
    EXPECT_FALSE(std::isnan(out.y));
    ExpAverageSegment(0.1, 0.0, 0.1, a, a, out);
    EXPECT_NEAR(out.x, a.x * (1.0 - std::exp(-1.0)), 1e-7);
}

// Planes as walls; records every probe the solver makes.
class RecordingGeometry : public ViewGeometry {
public:
    struct Wall {
        Vector3d normal;  // unit, facing the free side
        double offset;    // normal . p = offset on the wall
    };
    struct Sphere {
        Vector3d centre;
        double radius;
    };
    std::vector<Wall> walls;
    std::vector<Sphere> spheres;
    std::vector<Vector3d> rayOrigins;

    bool ProbeSphere(const Vector3d& centre, double radius, Vector3d& delta) override {
        spheres.push_back({centre, radius});
        for (const Wall& w : walls) {
            const double d = w.normal.Dot(centre) - w.offset;
            if (std::fabs(d) > radius) continue;
            delta = {-d * w.normal.x, -d * w.normal.y, -d * w.normal.z};
            return true;
        }
        return false;
    }
    bool CastRay(const Vector3d& origin, const Vector3d& direction, double maxLength,
                 double& length) override {
        rayOrigins.push_back(origin);
        bool hit = false;
        for (const Wall& w : walls) {
            const double along = w.normal.Dot(direction);
            if (along == 0.0) continue;
            const double t = (w.offset - w.normal.Dot(origin)) / along;
            if (t >= 0.0 && t <= maxLength && (!hit || t < length)) {
                length = t;
                hit = true;
            }
        }
        return hit;
    }
};

void SetNumber(ViewParam& p, float v) {
    p.state = kEffectParamNumber;
    p.value = v;
}

Transform3d Placed(double yaw, const Vector3d& at) {
    Transform3d t;
    t.axes.SetAxisAngle(yaw, 0.0, 1.0, 0.0);
    t.translation = at;
    return t;
}

void ExpectNear(const Vector3d& got, const Vector3d& want, double tolerance, const char* what) {
    EXPECT_NEAR(got.x, want.x, tolerance) << what;
    EXPECT_NEAR(got.y, want.y, tolerance) << what;
    EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

class ViewSolverTest : public ::testing::Test {
protected:
    void SetUp() override { shell::g_gameTime = 5.0; }
    void TearDown() override { shell::g_gameTime = 0.0; }

    // A solver following the set-up (when given) whose links all sit at
    // the given points, with identity axes.
    std::unique_ptr<ViewSolver> Follow(const ViewSetupEditor* setup,
                                       std::vector<Vector3d> points = {{0, 0, 0}}) {
        auto solver = std::make_unique<ViewSolver>();
        solver->SetLinkTransform(Placed(0.0, points[0]));
        if (setup != nullptr) solver->SetViewSetup(setup);
        for (int i = 0; i < solver->links.count && i < int(points.size()); ++i) {
            solver->links[i] = Placed(0.0, points[i]);
        }
        return solver;
    }
};

TEST_F(ViewSolverTest, PitchStopsAtTheLimits) {
    const double pi = std::numbers::pi;
    struct Case {
        float angleMin, angleMax;  // 0: unset
        float input;
        double pitch;
    } cases[] = {
        {0.0f, 0.25f, 1e5f, 0.25 * pi}, {0.0f, 0.0f, 1e5f, pi / 2}, {-0.1f, 0.0f, -1e5f, -0.1 * pi},
        {0.0f, 0.0f, -1e5f, -pi / 2},   {-0.1f, 0.25f, 30.0f, 0.3},
    };
    for (const Case& c : cases) {
        ViewSetupEditor setup;
        SetNumber(setup.distance, 3.0f);
        if (c.angleMin != 0.0f) SetNumber(setup.angleMin, c.angleMin);
        if (c.angleMax != 0.0f) SetNumber(setup.angleMax, c.angleMax);
        auto solver = Follow(&setup);
        solver->collision = 0;
        solver->AddOrbitInput(0.0f, c.input);
        solver->Update();
        EXPECT_NEAR(solver->pitch, c.pitch, 1e-6) << c.input;
        // The desired Z axis leans up by the pitch.
        EXPECT_NEAR(solver->desired.axisZ.y, std::sin(c.pitch), 1e-6);
        EXPECT_NEAR(solver->desired.axisZ.z, std::cos(c.pitch), 1e-6);
        EXPECT_EQ(solver->pitchInput, 0.0f);
    }
}

TEST_F(ViewSolverTest, SplitBlendsTowardTheSplitLinkBetweenItsDistances) {
    // Camera distance -> the smoothstepped share of the split link.
    const struct {
        float distance;
        double share;
    } cases[] = {{3.0f, 0.5}, {2.5f, 0.84375}, {3.5f, 0.15625}, {2.0f, 1.0},
                 {1.0f, 1.0}, {4.0f, 0.0},     {6.0f, 0.0}};
    for (const auto& c : cases) {
        ViewSetupEditor setup, split;
        SetNumber(setup.distance, c.distance);
        SetNumber(setup.linkDelay, 0.0f);  // the link point unsmoothed
        SetNumber(split.splitDistanceMin, 2.0f);
        SetNumber(split.splitDistanceMax, 4.0f);
        setup.split = &split;
        auto solver = Follow(&setup, {{0, 0, 0}, {10, 0, 0}});
        solver->collision = 0;
        Transform3d camera;
        solver->GetCameraTransform(camera);
        EXPECT_DOUBLE_EQ(solver->newDistance, c.distance);
        EXPECT_NEAR(solver->camera.translation.x, 10.0 * c.share, 1e-12) << c.distance;
    }
}

TEST_F(ViewSolverTest, AWallBehindLimitsTheDistanceToTheFreeLength) {
    ViewSetupEditor setup;
    SetNumber(setup.distance, 3.0f);
    RecordingGeometry walls;
    walls.walls.push_back({{0, 0, 1}, -1.0});  // 1 unit behind the link point
    auto solver = Follow(&setup);
    solver->geometry = &walls;
    Transform3d camera;
    solver->GetCameraTransform(camera);
    // Rays from the link point hit at 1: m = 1 - 0.2; the sweep touches
    // the wall with the sphere of radius 0.5 at 0.8 (c = 1).
    EXPECT_NEAR(solver->newCollisionDistance, 1.0, 1e-12);
    EXPECT_NEAR(solver->newDistance, 0.8, 1e-12);
    ExpectNear(camera.translation, {0, 0, -0.8}, 1e-12, "camera");
    ASSERT_EQ(walls.rayOrigins.size(), 2u);
    ASSERT_EQ(walls.spheres.size(), 4u);
    EXPECT_EQ(walls.spheres[3].radius, 0.5);
}

TEST_F(ViewSolverTest, SweepProbesGrowToHalfAUnit) {
    ViewSetupEditor setup;
    SetNumber(setup.distance, 3.0f);
    RecordingGeometry open;
    auto solver = Follow(&setup, {{1, 2, 3}});
    solver->geometry = &open;
    solver->Update();
    // The sphere at the link point, then the sweep along -Z to 3.1.
    const double want[][2] = {{0.0, 0.2}, {0.2, 0.2}, {0.4, 0.4}, {0.8, 0.5},
                              {1.3, 0.5}, {1.8, 0.5}, {2.3, 0.5}, {2.8, 0.5}};
    ASSERT_EQ(open.spheres.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        ExpectNear(open.spheres[i].centre, {1, 2, 3 - want[i][0]}, 1e-12, "centre");
        EXPECT_DOUBLE_EQ(open.spheres[i].radius, want[i][1]) << i;
    }
    // Nothing hit: the free length is the probe length less the margin.
    EXPECT_NEAR(solver->newDistance, 2.9, 1e-12);
}

TEST_F(ViewSolverTest, AimBlendsTheLinkAndDampsOrbitInput) {
    ViewSetupEditor setup, aim;
    SetNumber(setup.distance, 3.0f);
    SetNumber(setup.linkDelay, 0.0f);
    setup.aim = &aim;
    auto solver = Follow(&setup, {{0, 0, 0}, {4, 0, 0}});
    solver->collision = 0;
    solver->Update();
    EXPECT_EQ(solver->camera.translation.x, 0.0);
    solver->aimBlend.target = 1.0;
    solver->aimBlend.time = 0.4;
    // 0.784 on the soft-end curve now, 0.875 a tenth of a second later.
    solver->AddOrbitInput(10.0f, 0.0f);
    EXPECT_FLOAT_EQ(solver->yawInput, 10.0f * (1.0f - 0.4f * 0.784f));
    shell::g_gameTime += 0.1;
    solver->Update();
    EXPECT_NEAR(solver->camera.translation.x, 4.0 * 0.875, 1e-6);
    EXPECT_TRUE(solver->IsCloseUp());
}

TEST_F(ViewSolverTest, SplitChainPushesItsLinkPointOutOfWalls) {
    // set-up -> split s1 -> split s2; s2's link at the origin, a wall at
    // x = -1, s1's link at x = 2.
    ViewSetupEditor setup, s1, s2;
    SetNumber(setup.distance, 0.4f);
    SetNumber(setup.linkDelay, 0.0f);
    SetNumber(s1.splitDistanceMin, 2.0f);
    SetNumber(s1.splitDistanceMax, 4.0f);
    setup.split = &s1;
    s1.split = &s2;
    RecordingGeometry walls;
    walls.walls.push_back({{1, 0, 0}, -1.0});
    auto solver = Follow(&setup, {{0, 0, 0}, {2, 0, 0}, {0, 0, 0}});
    ASSERT_EQ(solver->links.count, 3);
    solver->geometry = &walls;
    solver->Update();
    // The sphere from s2's link reaching s1's (radius 2 + 0.3) touches the
    // wall 1 away: pushed out by 1.3. The one reaching the own link
    // (radius 0.3) does not.
    ASSERT_GE(walls.spheres.size(), 3u);
    ExpectNear(walls.spheres[0].centre, {0, 0, 0}, 0.0, "first probe");
    EXPECT_DOUBLE_EQ(walls.spheres[0].radius, 2.3);
    EXPECT_DOUBLE_EQ(walls.spheres[1].radius, 0.3);
    EXPECT_NEAR(solver->offset2.x, 1.3, 1e-6);
    EXPECT_EQ(solver->offset1.x, 0.0f);
    ExpectNear(walls.rayOrigins[0], {3.3, 0, 0}, 1e-6, "ray");
    ExpectNear(walls.spheres[2].centre, {3.3, 0, 0}, 1e-6, "camera sphere");
    // Closer than the split's minimum: the camera follows the pushed
    // split point, close up.
    EXPECT_NEAR(solver->newDistance, 0.3, 1e-6);
    EXPECT_NEAR(solver->camera.translation.x, 3.3, 1e-6);
    EXPECT_TRUE(solver->IsCloseUp());
}

TEST_F(ViewSolverTest, TopDownLooksFromTheOffsetHeading) {
    const double yaw = 0.7, pitch = 0.3;
    ViewSetupEditor setup;
    SetNumber(setup.distance, 5.0f);
    SetNumber(setup.directionOffset, 2.0f);
    setup.topDown = 1;
    RecordingGeometry walls;
    walls.walls.push_back({{0, 0, 1}, 0.0});
    const Vector3d link = {1, 2, 3};
    auto solver = std::make_unique<ViewSolver>();
    solver->SetLinkTransform(Placed(yaw, link));
    solver->SetViewSetup(&setup);
    solver->links[0] = Placed(yaw, link);
    solver->geometry = &walls;
    solver->AddOrbitInput(0.0f, float(pitch / 0.01));
    // B: the link's heading pitched up; the camera sits 5 back along Z_B
    // and 2 further along the level heading. Later frames without input
    // keep it there.
    const Vector3d z = {std::sin(yaw) * std::cos(pitch), std::sin(pitch),
                        std::cos(yaw) * std::cos(pitch)};
    const Vector3d x = {std::cos(yaw), 0.0, -std::sin(yaw)};
    const Vector3d heading = {std::sin(yaw), 0.0, std::cos(yaw)};
    for (int frame = 0; frame < 4; ++frame) {
        Transform3d camera;
        solver->GetCameraTransform(camera);
        ExpectNear(camera.axes.axisZ, {-z.x, -z.y, -z.z}, 1e-6, "Z");
        ExpectNear(camera.axes.axisX, {-x.x, -x.y, -x.z}, 1e-6, "X");
        ExpectNear(
            camera.translation,
            {link.x - 5 * z.x + 2 * heading.x, link.y - 5 * z.y, link.z - 5 * z.z + 2 * heading.z},
            1e-6, "position");
        EXPECT_NEAR(solver->pitch, pitch, 1e-6);
        EXPECT_EQ(solver->currentPitch, solver->pitch);
        shell::g_gameTime += 1.0 / 60;
    }
    EXPECT_TRUE(walls.spheres.empty() && walls.rayOrigins.empty());
}

TEST_F(ViewSolverTest, DepthOfFieldAndFieldOfViewBlendTowardTheAim) {
    const float kLargest = std::numeric_limits<float>::max();
    ViewSetupEditor setup, aim;
    setup.aim = &aim;
    SetNumber(setup.fov, 0.25f);
    SetNumber(aim.fov, 0.5f);
    SetNumber(setup.dofFocal, 3.0f);
    SetNumber(aim.dofFocal, 7.0f);
    SetNumber(aim.dofSharp, 10.0f);  // the set-up's own sharpness is unset
    auto solver = Follow(&setup);
    // Aim blend time -> value along the soft-end curve.
    for (const double t : {0.0, 0.5, 1.0}) {
        solver->aimBlend.time = t;
        const double a = t * (t * (t - 3.0) + 3.0);
        EXPECT_FLOAT_EQ(solver->aimBlend.Value(), float(a));
        EXPECT_NEAR(solver->FieldOfView(1.0), ((1 - a) * 0.25 + a * 0.5) * std::numbers::pi, 1e-6);
        ViewParam focal, sharp;
        solver->DepthOfField(focal, sharp);
        EXPECT_EQ(focal.state, kEffectParamNumber);
        EXPECT_FLOAT_EQ(focal.value, float((1 - a) * 3.0 + a * 7.0));
        if (t == 0.0) {
            EXPECT_EQ(sharp.state, 0);  // nothing to copy
            continue;
        }
        EXPECT_EQ(sharp.state, kEffectParamNumber);
        EXPECT_EQ(sharp.value, float((1 - a) * double(kLargest) + a * 10.0)) << t;
    }
    EXPECT_FLOAT_EQ(float(solver->FieldOfView(1.0)), float(0.5 * std::numbers::pi));
    EXPECT_TRUE(solver->IsCloseUp());
    solver->aimBlend.time = 0.0;
    EXPECT_FALSE(solver->IsCloseUp());
    EXPECT_NEAR(solver->FieldOfView(1.0), 0.25 * std::numbers::pi, 1e-7);
    setup.fov = {};
    EXPECT_EQ(solver->FieldOfView(1.0), 1.0);
}

TEST_F(ViewSolverTest, PlacingAtACameraGivesItBack) {
    ViewSetupEditor setup;
    SetNumber(setup.distance, 4.0f);
    auto solver = Follow(&setup, {{1, 1, 1}});
    solver->collision = 0;
    solver->Update();
    // A camera 4 from the link point, below it and looking up at it.
    const double yaw = -1.1, pitch = 0.35;
    Basis3d turn, tilt;
    turn.SetAxisAngle(yaw, 0.0, 1.0, 0.0);
    tilt.SetAxisAngle(-pitch, 1.0, 0.0, 0.0);
    // The solver's view axes are the camera's with X and Z reversed.
    Basis3d view;
    turn.MultiplyVector(tilt.axisX, view.axisX);
    turn.MultiplyVector(tilt.axisY, view.axisY);
    turn.MultiplyVector(tilt.axisZ, view.axisZ);
    Transform3d placed;
    view.axisX.Negate(placed.axes.axisX);
    placed.axes.axisY = view.axisY;
    view.axisZ.Negate(placed.axes.axisZ);
    const Vector3d& back = placed.axes.axisZ;
    placed.translation = {1 + 4 * back.x, 1 + 4 * back.y, 1 + 4 * back.z};
    shell::g_gameTime += 1.0 / 60;
    solver->PlaceAt(placed);
    EXPECT_NEAR(solver->pitch, pitch, 1e-12);
    EXPECT_NEAR(solver->distance, 4.0, 1e-12);
    Transform3d camera;
    solver->GetCameraTransform(camera);
    ExpectNear(camera.translation, placed.translation, 1e-6, "position");
    ExpectNear(camera.axes.axisZ, placed.axes.axisZ, 1e-6, "Z");
    ExpectNear(camera.axes.axisX, placed.axes.axisX, 1e-6, "X");
}

TEST_F(ViewSolverTest, HistoryKeepsOneSecondAndStaysInsideTheRing) {
    ViewSetupEditor setup;
    SetNumber(setup.distance, 2.0f);
    SetNumber(setup.linkDelay, 0.3f);
    SetNumber(setup.tAim, 0.2f);
    const Vector3d link = {-4.0, 0.5, 9.0};
    // Frames of 1/60 s keep about a second; frames of 1/2000 s fill the
    // ring, which then drops its oldest sample.
    for (const double frame : {1.0 / 60, 1.0 / 2000}) {
        auto solver = Follow(&setup, {link});
        solver->collision = 0;
        for (int i = 0; i < 3000; ++i) {
            shell::g_gameTime += frame;
            solver->AddOrbitInput(i % 7 == 0 ? 3.0f : 0.0f, 0.0f);
            solver->Update();
            const ViewHistory& h = solver->history;
            ASSERT_GE(h.head, 0);
            ASSERT_LE(h.head, kViewHistorySize - 1);
            ASSERT_LE(h.head - h.tail, kViewHistorySize - 1);
            ASSERT_GE(h.head - h.tail, std::min(i + 1, 9));
            const double oldest = shell::g_gameTime - h.time[ViewHistory::Slot(h.tail)];
            if (frame > 0.01 && i > 100) {
                // Samples older than a second go; the next one is younger.
                ASSERT_LE(oldest, 1.0 + 1e-9);
                ASSERT_GT(oldest, 1.0 - frame - 1e-9);
            }
            // A link that stays put is followed exactly.
            ASSERT_NEAR(solver->camera.translation.x, link.x, 1e-6);
            ASSERT_NEAR(solver->camera.translation.z, link.z, 1e-6);
            ASSERT_NEAR(solver->camera.axes.axisZ.LengthSquared(), 1.0, 1e-6);
        }
        if (frame < 0.01) {
            EXPECT_EQ(solver->history.head - solver->history.tail, kViewHistorySize - 1);
        }
    }
}

TEST_F(ViewSolverTest, AVerticalLinkTakesItsHeadingFromTheXAxis) {
    Transform3d up;
    up.axes.axisX = {0.0, 0.0, -1.0};
    up.axes.axisY = {1.0, 0.0, 0.0};
    up.axes.axisZ = {0.0, 1.0, 0.0};
    up.translation = {0, 0, 0};
    auto solver = std::make_unique<ViewSolver>();
    solver->SetLinkTransform(up);
    solver->collision = 0;
    solver->Update();
    ExpectNear(solver->orbit.axisX, {0, 0, -1}, 1e-12, "X");
    ExpectNear(solver->orbit.axisY, {0, 1, 0}, 1e-12, "Y");
    ExpectNear(solver->orbit.axisZ, {1, 0, 0}, 1e-12, "Z");
}

TEST_F(ViewSolverTest, BaseAxesDirectionsAndTheLifecycle) {
    ViewSetupEditor setup;
    SetNumber(setup.distance, 2.0f);
    auto solver = std::make_unique<ViewSolver>();
    Vector3d forward, orbitZ;
    solver->GetDirections(forward, orbitZ);  // not running yet: zeros
    EXPECT_EQ(forward.LengthSquared() + orbitZ.LengthSquared(), 0.0);
    solver->Update();  // inactive: nothing happens
    EXPECT_EQ(solver->flags, 0u);

    // Base axes from a camera turned by 0.5 take the place of the link's
    // heading on the first frame: the view faces where the camera looks.
    solver->SetBaseAxes(Placed(0.5, {0, 0, 0}));
    solver->SetLinkTransform(Placed(0.0, {1, 0, 0}));
    solver->SetViewSetup(&setup);
    solver->links[0] = Placed(0.0, {1, 0, 0});
    solver->collision = 0;
    solver->Update();
    const Vector3d facing = {-std::sin(0.5), 0.0, -std::cos(0.5)};
    ExpectNear(solver->orbit.axisZ, facing, 1e-6, "orbit Z");
    solver->GetDirections(forward, orbitZ);
    ExpectNear(orbitZ, facing, 1e-6, "orbit Z out");
    ExpectNear(forward, facing, 1e-6, "forward");

    solver->Deactivate();
    const int32_t head = solver->history.head;
    shell::g_gameTime += 0.1;
    solver->Update();
    EXPECT_EQ(solver->history.head, head);
    solver->GetDirections(forward, orbitZ);
    EXPECT_EQ(forward.LengthSquared(), 0.0);

    solver->Reset();
    EXPECT_EQ(solver->setup, nullptr);
    EXPECT_EQ(solver->setups.count, 0);
    EXPECT_EQ(solver->links.count, 0);
}

TEST_F(ViewSolverTest, TreeProbesFindAWallAndSkipThePlayer) {
    // A wall one unit behind the link point in group 0, and the player's
    // own box around the link point in group 1.
    TriMesh wallMesh, playerMesh;
    Transform3d identity;
    identity.SetScaledIdentity(1.0);
    wallMesh.SetBox({{-5, -5, -1.5}, {5, 5, -1}}, identity);
    playerMesh.SetBox({{-0.3, -0.3, -0.3}, {0.3, 0.3, 0.3}}, identity);
    auto wall = MakeTestShape(wallMesh, nullptr);
    auto player = MakeTestShape(playerMesh, nullptr);
    GeometryTree tree;
    GeometryTree::Insert(tree.groups[0], wall->shape);
    GeometryTree::Insert(tree.groups[1], player->shape);
    // The character code's rule: the player's own shapes never block.
    FilterHooks<DistanceFilter_view>::acceptShape = [](DistanceFilter_view& f, GeometryShape& s) {
        return &s != f.object;
    };
    FilterHooks<RayFilter_view>::acceptShape = [](RayFilter_view& f, GeometryShape& s) {
        return &s != f.object;
    };
    CurrentPlayer = &player->shape;

    Vector3d delta;
    EXPECT_TRUE(ProbeViewSphere(tree, {0, 0, -0.5}, 0.6, delta));
    ExpectNear(delta, {0, 0, -0.5}, 1e-6, "delta");
    EXPECT_FALSE(ProbeViewSphere(tree, {0, 0, 0}, 0.45, delta));

    ViewSetupEditor setup;
    SetNumber(setup.distance, 3.0f);
    TreeViewGeometry geometry(tree);
    auto solver = Follow(&setup);
    solver->geometry = &geometry;
    Transform3d camera;
    solver->GetCameraTransform(camera);
    EXPECT_NEAR(solver->newDistance, 0.8, 1e-6);
    EXPECT_NEAR(camera.translation.z, -0.8, 1e-6);

    CurrentPlayer = nullptr;
    EXPECT_TRUE(ProbeViewSphere(tree, {0, 0, 0}, 0.45, delta));
    FilterHooks<DistanceFilter_view>::acceptShape = nullptr;
    FilterHooks<RayFilter_view>::acceptShape = nullptr;
}

}  // namespace
