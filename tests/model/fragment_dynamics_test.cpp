// A model broken into fragments: the evaluator swap, the fragments made from
// the attach points, and their flight against a numpy float32 simulation of
// the same steps over a floor (free fall, a head-on stop, a grazing slide).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/fragment_dynamics.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/simple_skeleton.h"
#include "support/level_shape.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"

using namespace model;

namespace {

constexpr double kStep = 1.0 / 32.0;
constexpr int kSteps = 40;

// Heights of the three pieces: two start high, the last just above the
// floor (it grazes it).
constexpr float kHeights[3] = {2.0f, 2.0f, 0.3f};

// Three detached joints at x = 0, 4 and 8, each with one attach point of
// its own; "plain" has the joints and no attach points.
tools::ModelDesc Shards(bool withPoints) {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0}};
    for (int i = 0; i < 3; ++i)
        m.joints.push_back({"piece" + std::to_string(i),
                            0,
                            {1, 0, 0, 0, 1, 0, 0, 0, 1, 4.0f * float(i), kHeights[i], 0},
                            kJointDetached});
    m.parts = {{"shards", 0}};
    tools::MeshDesc mesh;
    if (withPoints) {
        mesh.attachPoints = {{1, {0, 0, 0}, 2.0f}, {2, {0, 0, 0}, 2.0f}, {3, {0, 0, 0}, 0.1f}};
    }
    m.meshes = {mesh};
    return m;
}

// The numpy reference: one fragment stepped kSteps times by the rules of
// the flight in float32 over the floor y = 0 (the nearest point straight
// below); prints offset, velocity and active after each step.
const char* kFlightScript = R"(
import sys
import numpy as np
f32 = np.float32
jx, jy, jz, vx, vy, vz, r, dt, n = [float(w) for w in sys.argv[1].split()]
j = np.array([jx, jy, jz], dtype=f32)
v = np.array([vx, vy, vz], dtype=f32)
off = np.zeros(3, dtype=f32)
last = j.copy()
r, dt, active = f32(r), f32(dt), 1
def dot(a, b):
    return f32(np.dot(a.astype(np.float64), b.astype(np.float64)))
out = []
for step in range(int(n)):
    if active:
        off = (off + v * dt).astype(f32)
        v[1] = f32(v[1] - f32(6.0) * dt)
        c = (j + off).astype(f32)
        push = np.zeros(3, dtype=f32)
        toward = np.array([0, -c[1], 0], dtype=f32)
        best = float(c[1]) ** 2
        if best <= float(r) ** 2:
            dist = f32(np.sqrt(f32(best)))
            if dot(c - last, toward) > 0 and dist < r and dist > 0:
                k = f32((dist - r) / dist)
                push = (toward * k).astype(f32)
                length = f32(np.sqrt(dot(push, push)))
                nrm = (push / length).astype(f32)
                vn = dot(v, nrm)
                if f32(np.sqrt(dot(v, v))) * f32(-0.5) > vn:
                    v = np.zeros(3, dtype=f32)
                    active = 0
                else:
                    v = (v - nrm * vn).astype(f32)
                off = (off + push).astype(f32)
        last = (c + push).astype(f32)
    out.append('%.9g %.9g %.9g %.9g %.9g %.9g %d' % (off[0], off[1], off[2], v[0], v[1], v[2], active))
print('\n'.join(out))
)";

struct FlightState {
    float offset[3];
    float velocity[3];
    int active;
};

class FragmentDynamicsTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        Install({{"shards", Shards(true)}, {"plain", Shards(false)}});
        scene_.useTree = true;
        floor_ = test_support::LevelSquare(false, 0.0f, 4.0f, 0, 50.0f);
        GeometryTree::Insert(*scene_.GeometryGroup(kTreeParts), floor_->state.shape);
    }
    void TearDown() override {
        for (ModelInstance* m : scene_.Models()) ModelInstance::Destroy(m);
        floor_.reset();
        ModelFixture::TearDown();
    }
    ModelInstance* Broken(const std::string& name) {
        ModelInstance* m = ModelInstance::Create(&scene_, ElementIndex(name));
        if (m == nullptr) return nullptr;
        Transform3d at;
        at.SetScaledIdentity(1.0);
        m->SetTransform(at, false);
        EXPECT_TRUE(m->StartFragmentDynamics(-1));
        return m;
    }

    // The reference's states after each step for a fragment starting at
    // its joint's translation with that velocity.
    static std::vector<FlightState> Reference(const Vector3d& joint, const Vector3f& velocity,
                                              float radius) {
        std::ostringstream args;
        args.precision(9);
        args << joint.x << ' ' << joint.y << ' ' << joint.z << ' ' << velocity.x << ' '
             << velocity.y << ' ' << velocity.z << ' ' << radius << ' ' << kStep << ' ' << kSteps;
        bool ok = false;
        std::istringstream in(RunPython(kFlightScript, {args.str()}, &ok));
        EXPECT_TRUE(ok);
        std::vector<FlightState> states(kSteps);
        for (FlightState& s : states)
            in >> s.offset[0] >> s.offset[1] >> s.offset[2] >> s.velocity[0] >> s.velocity[1] >>
                s.velocity[2] >> s.active;
        EXPECT_FALSE(in.fail());
        return states;
    }

    test_support::FakeModelScene scene_;
    std::unique_ptr<test_support::LevelShape> floor_;
};

TEST_F(FragmentDynamicsTest, ReplacesTheEvaluatorAndMakesOneFragmentPerAttachPoint) {
    ModelInstance* m = Broken("shards");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->fragments, nullptr);
    EXPECT_EQ(static_cast<SkeletonEvaluator*>(m->fragments), m->evaluator);
    EXPECT_TRUE(m->evaluator->IsRootSet());
    const baseArray<Fragment>& fragments = m->fragments->fragments;
    ASSERT_EQ(fragments.count, 3);
    for (int i = 0; i < 3; ++i) {
        const Fragment& f = fragments[i];
        EXPECT_EQ(f.joint, i + 1);
        EXPECT_EQ(f.active, 1);
        EXPECT_FLOAT_EQ(f.lastCentre.x, 4.0f * float(i));
        EXPECT_FLOAT_EQ(f.lastCentre.y, kHeights[i]);
        EXPECT_EQ(f.offset.x, 0.0f);
        EXPECT_EQ(f.velocity.y, 0.0f);
    }
    // 0.3 x the attach radius, never below 0.2.
    EXPECT_FLOAT_EQ(fragments[0].radius, 0.6f);
    EXPECT_FLOAT_EQ(fragments[2].radius, 0.2f);
    // The part draws from the new evaluator's joints.
    ASSERT_NE(m->parts[0], nullptr);
    if (m->parts[0]->renderData != nullptr) {
        EXPECT_EQ(m->parts[0]->renderData->joints, m->evaluator->Joints());
    }
}

TEST(FragmentRadius, HasAFloorEvenForNonFiniteScales) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        float attach;
        double scale;
        float radius;
    } const cases[] = {
        {2.0f, 1.0, 0.6f}, {0.1f, 1.0, 0.2f}, {2.0f, 0.1, 0.2f},  {1.0f, 2.0, 0.6f},
        {1.0f, inf, 0.2f}, {1.0f, nan, 0.2f}, {-1.0f, 1.0, 0.2f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(FragmentRadius(c.attach, c.scale), c.radius)
            << c.attach << " x " << c.scale;
}

TEST_F(FragmentDynamicsTest, ModelWithoutAttachPointsOnlyFollowsTheClip) {
    ModelInstance* m = Broken("plain");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->fragments, nullptr);
    EXPECT_EQ(m->fragments->fragments.count, 0);
    m->Step(kStep);
    EXPECT_DOUBLE_EQ(m->evaluator->Joints()[2].translation.x, 4.0);
    EXPECT_DOUBLE_EQ(m->evaluator->Joints()[2].translation.y, kHeights[1]);
}

// Free fall (far from the floor for the first steps, then landing), a
// head-on stop and a grazing slide, each step compared with numpy.
TEST_F(FragmentDynamicsTest, FlightMatchesNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python";
    ModelInstance* m = Broken("shards");
    ASSERT_NE(m, nullptr);
    baseArray<Fragment>& fragments = m->fragments->fragments;
    ASSERT_EQ(fragments.count, 3);
    const Vector3f velocities[3] = {{0.5f, 1.0f, 0.0f}, {0.0f, -3.0f, 0.0f}, {4.0f, -0.5f, 0.25f}};
    std::vector<std::vector<FlightState>> expected;
    for (int i = 0; i < 3; ++i) {
        fragments[i].velocity = velocities[i];
        expected.push_back(Reference(m->evaluator->Joints()[i + 1].translation, velocities[i],
                                     fragments[i].radius));
    }
    bool stopped = false, slid = false;
    for (int step = 0; step < kSteps; ++step) {
        m->Step(kStep);
        for (int i = 0; i < 3; ++i) {
            const Fragment& f = fragments[i];
            const FlightState& e = expected[size_t(i)][size_t(step)];
            const std::string where =
                "fragment " + std::to_string(i) + " step " + std::to_string(step);
            EXPECT_NEAR(f.offset.x, e.offset[0], 1e-5) << where;
            EXPECT_NEAR(f.offset.y, e.offset[1], 1e-5) << where;
            EXPECT_NEAR(f.offset.z, e.offset[2], 1e-5) << where;
            EXPECT_NEAR(f.velocity.x, e.velocity[0], 1e-5) << where;
            EXPECT_NEAR(f.velocity.y, e.velocity[1], 1e-5) << where;
            EXPECT_NEAR(f.velocity.z, e.velocity[2], 1e-5) << where;
            EXPECT_EQ(f.active, e.active) << where;
            // The evaluator's step puts the offset on the joint.
            EXPECT_NEAR(m->evaluator->Joints()[i + 1].translation.y, kHeights[i] + f.offset.y, 1e-5)
                << where;
        }
        stopped = stopped || fragments[1].active == 0;
        slid = slid || (fragments[2].active != 0 && fragments[2].velocity.y == 0.0f &&
                        fragments[2].velocity.x > 3.0f);
    }
    // The reference saw each case happen: the head-on fragment stopped for
    // good above the floor, the grazing one slides on.
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(slid);
    EXPECT_EQ(fragments[2].active, 1);
    EXPECT_GT(2.0f + fragments[1].offset.y, 0.0f);
}

// A centre exactly on the surface gives no push direction: the fragment is
// not pushed that step and nothing turns non-finite.
TEST_F(FragmentDynamicsTest, CentreOnTheSurfaceSkipsThePush) {
    ModelInstance* m = Broken("shards");
    ASSERT_NE(m, nullptr);
    Fragment& f = m->fragments->fragments[0];
    // The step moves it from 2 down by exactly 2 onto the floor.
    f.velocity = {0.0f, -64.0f, 0.0f};
    m->Step(kStep);
    EXPECT_EQ(f.offset.y, -2.0f);
    EXPECT_EQ(f.active, 1);
    EXPECT_TRUE(std::isfinite(f.velocity.y));
    EXPECT_EQ(f.lastCentre.y, 0.0f);
}

}  // namespace
