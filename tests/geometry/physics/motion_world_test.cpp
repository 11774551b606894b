// The motion world's update: time in ticks, island steps and their length,
// speeds, rest, contacts attached as joints, ragdoll freezing; free fall
// against a numpy integration of the same forces.
#include <gtest/gtest.h>
#include <ode/ode.h>

#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "geometry/physics/motion_scene.h"
#include "platform/kernel/kernel.h"
#include "support/python_reference.h"

namespace {

constexpr Vector3f kHalfBox = {0.25f, 0.25f, 0.25f};

}  // namespace

TEST(MotionWorldTest, TimeAccumulatesInTicks) {
    struct Case {
        double dt1, dt2;
        int32_t ticks;  // of the second call
        double left;
    };
    const Case cases[] = {
        {0.0, 0.6, 8192, 0.0},           // clamped to 0.5 s, all stepped
        {0.00003, 0.00003, 0, 0.00006},  // under one tick: kept
        {0.0, 1.0 / 16384.0, 1, 0.0},    // exactly one tick
        {0.0, -0.1, 0, 0.0},             // nothing for a negative time
        {0.00003, 0.0001, 2, 0.00013 - 2.0 / 16384.0},
    };
    for (const Case& c : cases) {
        MotionScene scene;
        scene.world.Update(c.dt1);
        scene.world.updateTicks = 0;
        scene.world.Update(c.dt2);
        EXPECT_EQ(scene.world.updateTicks, c.ticks) << c.dt2;
        EXPECT_NEAR(scene.world.accumulator, c.left, 1e-12) << c.dt2;
    }
    MotionWorld empty;
    empty.Update(0.1);  // no dynamics world: nothing happens
    EXPECT_EQ(empty.accumulator, 0.0);
}

TEST(MotionWorldTest, FastIslandStepsInShorterSteps) {
    // Radius 0.2 gives a limit of 0.1; a speed of 4.8 over 1/16 s travels
    // 0.3, so the island steps 341 of 1024 ticks at a time: four steps.
    MotionScene scene;
    scene.world.gravity = {0.0f, 0.0f, 0.0f};
    TestInstance& box = scene.AddInstance();
    TestPart& part = scene.AddBox(box, kHalfBox, {0.0, 5.0, 0.0}, 1e6, 0.2f);
    SetBodyLinearVelocity(*part.body.odeBody, {4.8, 0.0, 0.0});
    scene.world.Update(1.0 / 16.0);
    EXPECT_EQ(scene.world.updateTicks, 1024);
    EXPECT_EQ(scene.world.stats.islandSteps, 4);
    EXPECT_EQ(part.body.odeBody->tickCounter, -1);
    EXPECT_NEAR(BodyPosition(*part.body.odeBody).x, 0.3, 1e-6);
    EXPECT_GE(box.syncs, 4);
}

// A host whose pose read-back takes a whole second of the clock.
class SlowHost : public FakeMotionHost {
public:
    void SyncFromPhysics(void* instance) override {
        FakeMotionHost::SyncFromPhysics(instance);
        platform::SetPerformanceCounterOffset(offset += platform::QueryPerformanceFrequency());
    }
    int64_t offset = 0;
};

TEST(MotionWorldTest, CycleBudgetDropsTheRestOfTheUpdate) {
    // As above, but the clock passes 0.02 s in the first cycle: the island
    // keeps 683 of its ticks, and the update's time is gone all the same.
    SlowHost slow;
    MotionScene scene;
    scene.world.host = &slow;
    scene.world.gravity = {0.0f, 0.0f, 0.0f};
    TestInstance& box = scene.AddInstance();
    TestPart& part = scene.AddBox(box, kHalfBox, {0.0, 5.0, 0.0}, 1e6, 0.2f);
    slow.parts = scene.host.parts;
    SetBodyLinearVelocity(*part.body.odeBody, {4.8, 0.0, 0.0});
    scene.world.Update(1.0 / 16.0);
    platform::SetPerformanceCounterOffset(0);
    EXPECT_EQ(scene.world.stats.cycles, 1);
    EXPECT_EQ(scene.world.stats.islandSteps, 1);
    EXPECT_EQ(part.body.odeBody->tickCounter, 341);
    EXPECT_NEAR(scene.world.accumulator, 0.0, 1e-12);
    EXPECT_NEAR(BodyPosition(*part.body.odeBody).x, 0.3 * 341.0 / 1024.0, 1e-6);
}

TEST(MotionWorldTest, SpeedsAreCutToTen) {
    struct Case {
        Vector3d v;
        double expected;
    };
    const Case cases[] = {{{12.0, 0.0, 0.0}, 10.0},
                          {{0.0, 0.0, 10.0}, 10.0},
                          {{6.0, 0.0, 8.0}, 10.0},
                          {{3.0, 0.0, 0.0}, 3.0}};
    for (const Case& c : cases) {
        MotionScene scene;
        scene.world.gravity = {0.0f, 0.0f, 0.0f};
        TestInstance& box = scene.AddInstance();
        TestPart& part = scene.AddBox(box, kHalfBox, {0.0, 50.0, 0.0}, 1e9, 2.0f);
        SetBodyLinearVelocity(*part.body.odeBody, c.v);
        SetBodyAngularVelocity(*part.body.odeBody, {0.0, 12.0, 0.0});
        scene.world.Update(1.0 / 16384.0);
        EXPECT_NEAR(std::sqrt(BodyLinearVelocity(*part.body.odeBody).LengthSquared()), c.expected,
                    1e-6);
        EXPECT_NEAR(BodyAngularVelocity(*part.body.odeBody).y, 10.0, 1e-6);
    }
}

TEST(MotionWorldTest, ContactsAttachFromDepthZero) {
    MotionScene scene;
    TestInstance& box = scene.AddInstance();
    TestPart& part = scene.AddBox(box, kHalfBox, {0.0, 1.0, 0.0}, 1.0, 0.05f);
    struct Case {
        float depth;
        bool attached;
    };
    const Case cases[] = {{-0.02f, false}, {0.0f, true}, {0.03f, true}, {-1e-7f, false}};
    for (const Case& c : cases) {
        MotionWorld::ContactJoint record;
        record.shape1 = &part.part;
        record.normal = {0.0f, 1.0f, 0.0f};
        record.depth = c.depth;
        scene.world.contacts.Append(record);
    }
    scene.world.AttachContacts(0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(scene.world.contacts.records[i].live != nullptr, cases[i].attached) << i;
    EXPECT_EQ(BodyJointCount(*part.body.odeBody), 2);
    EXPECT_EQ(scene.world.stats.largestContacts, 2);
    scene.world.DetachContacts();
    EXPECT_EQ(BodyJointCount(*part.body.odeBody), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(scene.world.contacts.records[i].live, nullptr);
}

TEST(MotionWorldTest, ContactArrayGrowsPastItsFirstBlock) {
    MotionWorld world;
    MotionWorld::ContactJoint record;
    for (int i = 0; i < 3 * kRecordGrowth + 5; ++i) ASSERT_EQ(world.contacts.Append(record), i);
    EXPECT_EQ(world.contacts.capacity, 4 * kRecordGrowth);
    EXPECT_EQ(world.contacts.records[3 * kRecordGrowth].vertexIndex, -1);
}

TEST(MotionWorldTest, BoxComesToRestOnTheFloor) {
    MotionScene scene;
    TriMesh floor;
    FloorMesh(floor, 0.0f, 5.0f);
    scene.AddStatic(floor);
    TestInstance& box = scene.AddInstance();
    TestPart& part = scene.AddBox(box, kHalfBox, {0.0, 0.6, 0.0}, 1.0, 0.05f);
    SetRestThresholds(*part.body.odeBody, 0.01, 0.01);
    bool fellAwake = false;
    int frames = 0;
    for (; frames < 600 && part.body.awake != 0; ++frames) {
        scene.world.Update(1.0 / 60.0);
        if (frames == 5) fellAwake = part.body.awake != 0;
    }
    EXPECT_TRUE(fellAwake);
    EXPECT_EQ(part.body.awake, 0) << frames;
    EXPECT_FALSE(box.active);
    // Resting on its vertex spheres: the box bottom lies about one radius
    // above the floor.
    EXPECT_NEAR(BodyPosition(*part.body.odeBody).y, 0.25 + 0.05, 0.02);
    // At rest, it is no longer stepped.
    const int64_t steps = scene.world.stats.islandSteps;
    scene.world.Update(1.0 / 60.0);
    EXPECT_EQ(scene.world.stats.islandSteps, steps);
}

TEST(MotionWorldTest, RagdollWithTheSmallerOrderingValueFreezes) {
    struct Case {
        double first, second;
        int frozen;  // 0: the first, 1: the second
    };
    const Case cases[] = {{2.0, 1.0, 1}, {1.0, 2.0, 0}, {1.5, 1.5, 0}};
    for (const Case& c : cases) {
        MotionScene scene;
        scene.world.gravity = {0.0f, 0.0f, 0.0f};
        TestInstance& a = scene.AddInstance();
        TestInstance& b = scene.AddInstance();
        TestPart& pa = scene.AddBox(a, kHalfBox, {0.0, 5.0, 0.0}, 1.0, 0.1f);
        TestPart& pb = scene.AddBox(b, kHalfBox, {1.0, 5.0, 0.0}, 1.0, 0.1f);
        a.ragdoll = b.ragdoll = true;
        a.driven = b.driven = true;
        a.order = c.first;
        b.order = c.second;
        // A joint makes them one island.
        PhysicsJoint* ball = scene.world.dynamics.CreateJoint(PhysicsJointKind::kBall, nullptr);
        AttachJoint(*ball, pa.body.odeBody, pb.body.odeBody);
        SetJointAnchor(*ball, {0.5, 5.0, 0.0});
        SetBodyLinearVelocity(*pa.body.odeBody, {0.0, 1.0, 0.0});
        scene.world.Update(1.0 / 60.0);
        EXPECT_EQ(pa.body.frozen, c.frozen == 0 ? 1 : 0) << c.first << " " << c.second;
        EXPECT_EQ(pb.body.frozen, c.frozen == 1 ? 1 : 0) << c.first << " " << c.second;
        scene.world.dynamics.DestroyJoint(ball);
    }
}

TEST(MotionWorldTest, FreeFallMatchesSemiImplicitEuler) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    // A box falling flat: gravity and the drag of its two bottom triangles,
    // 2.5 |v| (2 x 0.5 x 0.5) upwards, integrated per update in one island
    // step (a radius of 1 keeps the step whole); the speed is cut to 10
    // before and after the solve.
    constexpr double kMass = 3.0;
    MotionScene scene;
    TestInstance& box = scene.AddInstance();
    TestPart& part = scene.AddBox(box, kHalfBox, {0.0, 100.0, 0.0}, kMass, 1.0f);
    std::ostringstream heights;
    heights.precision(17);
    for (int frame = 0; frame < 90; ++frame) {
        scene.world.Update(1.0 / 60.0);
        heights << BodyPosition(*part.body.odeBody).y << " "
                << BodyLinearVelocity(*part.body.odeBody).y << "\n";
    }
    const std::string script = R"(
import io
import sys
import numpy as np
mass, area = 3.0, 2 * 0.5 * 0.5
g = np.float64(np.float32(-9.81))
y, v, acc = 100.0, 0.0, 0.0
rows = []
for frame in range(90):
    acc = min(acc + 1.0 / 60.0, 0.5)
    ticks = int(acc * 16384)
    h = float(np.float32(ticks / 16384.0))
    drag = 2.5 * abs(v) * area if v < 0 else 0.0
    v = max(v, -10.0)
    v = max(v + h * (g * mass + drag) / mass, -10.0)
    y = y + h * v
    acc -= h
    rows.append((y, v))
ours = np.loadtxt(io.StringIO(sys.argv[1]))
err = np.max(np.abs(ours - np.array(rows)))
print(repr(float(err)))
)";
    bool ok = false;
    const std::string out = RunPython(script, {heights.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_LT(std::stod(out), 1e-9) << out;
}

// Keeps flag 0x100 as the model library does, and records the switches
// and read-backs in order (0 animated, 1 physics-driven, 2 read back).
constexpr size_t kStateValues = 17;

class RecordingHost : public FakeMotionHost {
public:
    std::vector<std::pair<void*, int>> calls;

    void SetPhysicsActive(void* instance, bool on) override {
        FakeMotionHost::SetPhysicsActive(instance, on);
        uint32_t& flags = Of(instance).flags;
        flags = on ? flags | kInstancePhysicsDriven : flags & ~kInstancePhysicsDriven;
        calls.push_back({instance, on ? 1 : 0});
    }
    void SyncFromPhysics(void* instance) override {
        FakeMotionHost::SyncFromPhysics(instance);
        calls.push_back({instance, 2});
    }
};

// Islands of every kind in one scene: boxes landing on a floor, a stack, a
// model of two hinged bodies whose factor is still ramping, two ragdolls
// joined by a ball joint, a fast box that needs shorter steps and a
// detached body. The body group lists the newest body first, as ODE lists
// its bodies, so that the islands of a shared solver call meet ODE's
// constraint shuffling in the order of the walk.
struct IslandScene {
    MotionScene scene;
    RecordingHost host;
    PhysicsJoint* hinge = nullptr;
    PhysicsJoint* ball = nullptr;
    PhysicsJoint* tether = nullptr;

    explicit IslandScene(bool batch) {
        scene.world.host = &host;
        scene.world.batchIslands = batch;
        TriMesh floor;
        FloorMesh(floor, 0.0f, 20.0f);
        scene.AddStatic(floor);
        const auto box = [this](TestInstance& instance, const Vector3d& p) -> TestPart& {
            TestPart& part = scene.AddBox(instance, kHalfBox, p, 1.0, 0.1f);
            SetRestThresholds(*part.body.odeBody, 0.01, 0.01);
            return part;
        };
        // Made first: the last island of the walk, alone in its correction
        // call (its world ERP follows the hinge's factor).
        TestInstance& hinged = scene.AddInstance();
        TestPart& h1 = box(hinged, {-3.0, 0.4, -3.0});
        TestPart& h2 = box(hinged, {-2.4, 0.4, -3.0});
        hinge = scene.world.dynamics.CreateJoint(PhysicsJointKind::kHinge, nullptr);
        AttachJoint(*hinge, h1.body.odeBody, h2.body.odeBody);
        SetJointAnchor(*hinge, {-2.7, 0.4, -3.0});
        SetJointAxis(*hinge, 1, {0.0, 0.0, 1.0});
        hinge->erpFactor = 0.5f;
        for (int i = 0; i < 5; ++i) {
            TestPart& p = box(scene.AddInstance(), {1.2 * i - 2.4, 0.36 + 0.01 * (i % 3), 0.0});
            const double q[4] = {std::cos(0.05 * i), 0.0, std::sin(0.05 * i), 0.0};
            SetBodyQuaternion(*p.body.odeBody, q);
            SetBodyAngularVelocity(*p.body.odeBody, {0.0, 0.3 * i, 0.0});
        }
        box(scene.AddInstance(), {0.0, 0.36, 2.0});
        box(scene.AddInstance(), {0.1, 1.1, 2.0});
        TestInstance& a = scene.AddInstance();
        TestInstance& b = scene.AddInstance();
        TestPart& ra = box(a, {2.0, 0.4, -3.0});
        TestPart& rb = box(b, {2.8, 0.4, -3.0});
        a.ragdoll = b.ragdoll = a.driven = b.driven = true;
        a.order = 2.0;
        b.order = 1.0;
        ball = scene.world.dynamics.CreateJoint(PhysicsJointKind::kBall, nullptr);
        AttachJoint(*ball, ra.body.odeBody, rb.body.odeBody);
        SetJointAnchor(*ball, {2.4, 0.4, -3.0});
        TestPart& fast = box(scene.AddInstance(), {6.0, 20.0, 6.0});
        SetBodyLinearVelocity(*fast.body.odeBody, {0.0, -8.0, 0.0});
        // A detached body, awake, joined to the hinged model: its island
        // is empty, and its joint stays out of every solve.
        TestPart& detached = box(scene.AddInstance(), {-3.0, 3.0, 3.0});
        detached.body.flags |= kBodyDetached;
        tether = scene.world.dynamics.CreateJoint(PhysicsJointKind::kBall, nullptr);
        AttachJoint(*tether, h1.body.odeBody, detached.body.odeBody);
        SetJointAnchor(*tether, {-3.0, 1.0, 0.0});
        host.parts = scene.host.parts;
        for (auto& p : scene.parts)
            if (p->body.odeBody != nullptr) p->part.shape.Unlink();
        for (auto p = scene.parts.rbegin(); p != scene.parts.rend(); ++p)
            if ((*p)->body.odeBody != nullptr)
                GeometryTree::Insert(scene.tree.groups[1], (*p)->part.shape);
    }
    ~IslandScene() {
        scene.world.dynamics.DestroyJoint(hinge);
        scene.world.dynamics.DestroyJoint(ball);
        scene.world.dynamics.DestroyJoint(tether);
    }

    int32_t InstanceIndex(const void* instance) const {
        for (size_t i = 0; i < scene.instances.size(); ++i)
            if (scene.instances[i].get() == instance) return int32_t(i);
        return -1;
    }

    // Everything the update leaves behind, exactly: kStateValues per body,
    // then the joints' factors and the world's counts.
    std::vector<double> State() const {
        std::vector<double> out;
        for (const auto& p : scene.parts) {
            const PhysicsBody* ode = p->body.odeBody;
            if (ode == nullptr) continue;
            const Vector3d x = BodyPosition(*ode), v = BodyLinearVelocity(*ode),
                           w = BodyAngularVelocity(*ode);
            double q[4];
            BodyQuaternion(*ode, q);
            out.insert(out.end(), {x.x, x.y, x.z, q[0], q[1], q[2], q[3], v.x, v.y, v.z, w.x, w.y,
                                   w.z, double(ode->tickCounter), double(ode->tag),
                                   double(p->body.awake), double(p->body.frozen)});
        }
        out.insert(out.end(), {double(hinge->erpFactor), double(ball->erpFactor),
                               double(scene.world.stats.islandSteps),
                               double(scene.world.stats.cycles), double(scene.world.passStamp)});
        return out;
    }
    std::vector<std::pair<int32_t, int>> Calls() const {
        std::vector<std::pair<int32_t, int>> out;
        for (const auto& c : host.calls) out.push_back({InstanceIndex(c.first), c.second});
        return out;
    }
};

// Islands that share a solver call step exactly as they do one by one: the
// same velocities and poses, ticks, stamps, rest and freezing, and the host
// meets the same calls in the same order, also when an instance must be
// switched to physics-driven in the middle of a pass.
TEST(MotionWorldTest, IslandsSharingASolverCallStepAsAlone) {
    IslandScene alone(false);
    IslandScene shared(true);
    for (int frame = 0; frame < 40; ++frame) {
        SCOPED_TRACE(frame);
        if (frame == 12) {
            // The game turned one model back to animation, and woke another.
            for (IslandScene* s : {&alone, &shared}) {
                s->scene.instances[3]->flags &= ~kInstancePhysicsDriven;
                s->scene.parts[8]->body.awake = 1;
            }
        }
        // ODE's constraint shuffling draws from one generator for all
        // worlds: both start each update from the same seed.
        dRandSetSeed(uint32_t(frame));
        alone.scene.world.Update(1.0 / 60.0);
        dRandSetSeed(uint32_t(frame));
        shared.scene.world.Update(1.0 / 60.0);
        const std::vector<double> a = alone.State(), b = shared.State();
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(b[i], a[i]) << "body " << i / kStateValues << " value " << i % kStateValues;
        ASSERT_EQ(shared.Calls(), alone.Calls());
    }
    // The ragdoll with the smaller ordering value froze; the scene moved.
    EXPECT_EQ(shared.scene.parts[10]->body.frozen, 0);
    EXPECT_EQ(shared.scene.parts[11]->body.frozen, 1);
    const PhysicsBody& detached = *shared.scene.parts.back()->body.odeBody;
    EXPECT_EQ(BodyPosition(detached).y, 3.0);
    EXPECT_EQ(BodyLinearVelocity(detached).y, 0.0);
    EXPECT_GT(shared.scene.world.stats.islandSteps, 200);
    EXPECT_LT(shared.scene.world.stats.solverCalls, alone.scene.world.stats.solverCalls);
}

// A removed model's shapes are freed: no kept contact may name them after
// the world forgets the model, and the other side's cache lets go of its
// contact too.
TEST(MotionWorldTest, ForgettingAModelEmptiesEveryContactNamingIt) {
    MotionScene scene;
    TestPart& gone = scene.AddBox(scene.AddInstance(), kHalfBox, {0.0, 1.0, 0.0}, 1.0, 0.05f);
    TestPart& kept = scene.AddBox(scene.AddInstance(), kHalfBox, {0.0, 2.0, 0.0}, 1.0, 0.05f);
    ASSERT_GT(kept.body.edgeCache.count, 0);
    ASSERT_GT(kept.body.vertexCache.count, 0);
    MotionWorld::ContactJoint onFloor, between, keptOnFloor;
    onFloor.shape1 = &gone.part;
    onFloor.vertexIndex = 0;
    between.shape1 = &kept.part;
    between.shape2 = &gone.part;
    between.edgeIndex = 0;
    keptOnFloor.shape1 = &kept.part;
    keptOnFloor.vertexIndex = 0;
    scene.world.contacts.Append(onFloor);
    scene.world.contacts.Append(between);
    scene.world.contacts.Append(keptOnFloor);
    kept.body.edgeCache.entries[0].current = 1;
    kept.body.edgeCache.entries[0].previous = 1;
    kept.body.vertexCache.entries[0].current = 2;

    scene.world.ForgetInstance(gone.part.owner);
    for (int i = 0; i < 2; ++i) {
        const MotionWorld::ContactJoint& c = scene.world.contacts.records[i];
        EXPECT_EQ(c.shape1, nullptr) << i;
        EXPECT_EQ(c.shape2, nullptr) << i;
        EXPECT_EQ(c.vertexIndex, -1) << i;
        EXPECT_EQ(c.edgeIndex, -1) << i;
    }
    EXPECT_EQ(kept.body.edgeCache.entries[0].current, -1);
    EXPECT_EQ(kept.body.edgeCache.entries[0].previous, -1);
    EXPECT_EQ(scene.world.contacts.records[2].shape1, &kept.part);
    EXPECT_EQ(kept.body.vertexCache.entries[0].current, 2);
    // The next collection walks the emptied records without reading them.
    scene.world.CollectContacts();
}
