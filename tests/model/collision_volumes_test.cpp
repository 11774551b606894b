// The ray and sphere tests against a model's capsules (ODE's ray-capsule
// collider and a numpy brute force as references), what hides volumes from
// them, and the reach tests of the motion filters.
#include <gtest/gtest.h>
#include <ode/ode.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/physics/ode_world.h"
#include "model/collision_volumes.h"
#include "model/data/model_fixture.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "support/model_scene_fake.h"
#include "support/ode_capsule_reference.h"
#include "support/python_reference.h"

using namespace model;

namespace {

using test_support::OdeRayCapsule;
using test_support::SegmentDistance;

constexpr int kCapsules = 20;
constexpr double kFar = 2e32;

Vector3f F(const Vector3d& v) {
    Vector3f f;
    v.ToFloat(f);
    return f;
}

struct RandomCapsule {
    Vector3d a, b;
    double r;
};

// Capsules in a box of 4 around the origin; every tenth is parallel to a
// ray the caller aims along its axis, and a few are spheres (A = B).
RandomCapsule MakeCapsule(std::mt19937& rng, int i) {
    std::uniform_real_distribution<double> box(-2.0, 2.0), radius(0.1, 1.0);
    RandomCapsule c;
    c.a = {box(rng), box(rng), box(rng)};
    c.b = i % 7 == 3 ? c.a : Vector3d{box(rng), box(rng), box(rng)};
    c.r = radius(rng);
    return c;
}

Vector3d RandomUnit(std::mt19937& rng) {
    std::normal_distribution<double> g;
    Vector3d v = {g(rng), g(rng), g(rng)};
    v.Scale(1.0 / std::sqrt(v.LengthSquared()));
    return v;
}

// A capsule's world ends and radius with its part code.
struct CodedCapsule {
    RandomCapsule w;
    int32_t code;
};

struct SphereQuery {
    Vector3d centre;
    double radius;
};

// IntersectSphereWithVolumes of each query against a numpy brute force of
// the five samples of each capsule, in the test order, with the radius
// becoming each hit capsule's. Queries with a sample on the boundary
// (where float and double may differ) are left out; compared and found
// count the others and their hits.
void CompareSpheresWithNumpy(const ModelInstance& model, const std::vector<CodedCapsule>& capsules,
                             const std::vector<SphereQuery>& queries, int& compared, int& found) {
    std::ostringstream data;
    data.precision(17);
    for (const CodedCapsule& c : capsules)
        data << "c " << c.w.a.x << ' ' << c.w.a.y << ' ' << c.w.a.z << ' ' << c.w.b.x << ' '
             << c.w.b.y << ' ' << c.w.b.z << ' ' << c.w.r << ' ' << c.code << '\n';
    for (const SphereQuery& q : queries)
        data << "q " << q.centre.x << ' ' << q.centre.y << ' ' << q.centre.z << ' ' << q.radius
             << '\n';
    const std::string script = R"(
import sys
import numpy as np
caps, out = [], []
for line in sys.argv[1].splitlines():
    w = line.split()
    if w[0] == 'c':
        v = [float(x) for x in w[1:8]]
        caps.append((np.array(v[0:3]), np.array(v[3:6]), v[6], int(w[8])))
        continue
    c = np.array([float(x) for x in w[1:4]])
    R, code, found, close = float(w[4]), -1, 0, 0
    for a, b, r, part in caps:
        for k in range(5):
            d = np.linalg.norm(a + k / 4 * (b - a) - c)
            if abs(d - (R + r)) < 1e-4:
                close = 1
            if d < R + r:
                R, code, found = r, part, 1
    out.append('%d %d %d %.9g' % (close, found, code, R))
print('\n'.join(out))
)";
    bool ok = false;
    std::istringstream in(RunPython(script, {data.str()}, &ok));
    ASSERT_TRUE(ok);
    compared = found = 0;
    for (const SphereQuery& q : queries) {
        int close = 0, expectFound = 0, expectCode = 0;
        double expectRadius = 0;
        ASSERT_TRUE(in >> close >> expectFound >> expectCode >> expectRadius);
        if (close != 0) continue;
        ++compared;
        double radius = q.radius;
        int32_t code = -1;
        EXPECT_EQ(model.IntersectSphereWithVolumes(radius, q.centre, code), expectFound != 0);
        EXPECT_EQ(code, expectCode);
        EXPECT_NEAR(radius, expectRadius, 1e-6);
        found += expectFound;
    }
}

}  // namespace

// Random rays from outside against random capsules: the same hits as ODE
// and the same entry distance to 1e-4 relative, rays along the axis and
// capsules with equal ends included.
TEST(RayCapsuleDistanceTest, AgreesWithOde) {
    ASSERT_TRUE(InitPhysicsLibrary());
    std::mt19937 rng(84);
    std::uniform_real_distribution<double> aim(-1.5, 1.5);
    int hits = 0, misses = 0, checked = 0;
    for (int i = 0; i < 4000; ++i) {
        const RandomCapsule c = MakeCapsule(rng, i);
        Vector3d origin, unit;
        if (i % 10 == 5 && SegmentDistance(c.a, c.b, c.b) > 0) {
            // Along the axis, from beyond A, offset within the radius.
            unit = c.b;
            unit.Subtract(c.a);
            unit.Scale(1.0 / std::sqrt(unit.LengthSquared()));
            origin = {c.a.x - 5 * unit.x, c.a.y - 5 * unit.y, c.a.z - 5 * unit.z};
            const Vector3d side = {unit.y - unit.z, unit.z - unit.x, unit.x - unit.y};
            const double k = c.r * 0.7 / std::sqrt(side.LengthSquared());
            origin.Add(Vector3d{side.x * k, side.y * k, side.z * k});
        } else {
            origin = RandomUnit(rng);
            origin.Scale(8.0);
            const Vector3d target = {aim(rng), aim(rng), aim(rng)};
            unit = target;
            unit.Subtract(origin);
            unit.Scale(1.0 / std::sqrt(unit.LengthSquared()));
        }
        if (SegmentDistance(origin, c.a, c.b) <= c.r + 1e-3) continue;
        ++checked;
        const double expected = OdeRayCapsule(origin, unit, c.a, c.b, c.r);
        float t = -1.0f;
        const bool hit =
            RayCapsuleDistance(F(origin), F(unit), F(c.a), F(c.b), float(c.r), kFar, t);
        ASSERT_EQ(hit, expected >= 0) << "case " << i << " ode " << expected << " ours " << t;
        if (!hit) {
            ++misses;
            continue;
        }
        ++hits;
        EXPECT_NEAR(t, expected, 1e-4 * expected) << "case " << i;
    }
    EXPECT_GT(checked, 3900);
    EXPECT_GT(hits, 1000);
    EXPECT_GT(misses, 1000);
}

// The rules around the entry: the limit, rays starting inside, degenerate
// rays and capsules.
TEST(RayCapsuleDistanceTest, LimitsInsideStartsAndDegenerateCases) {
    struct Case {
        const char* name;
        Vector3f origin, direction, a, b;
        float r;
        double best;
        bool hit;
        float t;
    };
    const Vector3f x = {1, 0, 0};
    const Case cases[] = {
        {"side entry", {-5, 0, 0}, x, {0, -1, 0}, {0, 1, 0}, 0.5f, kFar, true, 4.5f},
        {"not nearer than the best", {-5, 0, 0}, x, {0, -1, 0}, {0, 1, 0}, 0.5f, 4.0, false, 0},
        {"pointing away", {5, 0, 0}, x, {0, -1, 0}, {0, 1, 0}, 0.5f, kFar, false, 0},
        {"distances in units of the direction",
         {-5, 0, 0},
         {2, 0, 0},
         {0, -1, 0},
         {0, 1, 0},
         0.5f,
         kFar,
         true,
         2.25f},
        {"end cap", {-5, 1.25f, 0}, x, {0, -1, 0}, {0, 1, 0}, 0.5f, kFar, true, 5 - 0.433013f},
        {"along the axis", {0, -5, 0}, {0, 1, 0}, {0, -1, 0}, {0, 1, 0}, 0.5f, kFar, true, 3.5f},
        {"along the axis, off centre",
         {0.3f, 5, 0},
         {0, -1, 0},
         {0, -1, 0},
         {0, 1, 0},
         0.5f,
         kFar,
         true,
         3.6f},
        {"equal ends", {-5, 0, 0}, x, {0, 0, 0}, {0, 0, 0}, 1.0f, kFar, true, 4.0f},
        {"zero direction", {-5, 0, 0}, {0, 0, 0}, {0, -1, 0}, {0, 1, 0}, 0.5f, kFar, false, 0},
        {"inside, closest approach ahead",
         {-0.25f, 0, 0},
         x,
         {0, -1, 0},
         {0, 1, 0},
         0.5f,
         kFar,
         true,
         0.25f},
        {"inside, closest approach behind",
         {0.25f, 0, 0},
         x,
         {0, -1, 0},
         {0, 1, 0},
         0.5f,
         kFar,
         false,
         0},
        {"inside beyond an end, approach at B",
         {0, 1.2f, -0.1f},
         {0, 0.6f, 0.8f},
         {0, -1, 0},
         {0, 1, 0},
         0.5f,
         kFar,
         false,
         0},
        {"inside along the axis",
         {0, -0.5f, 0},
         {0, 1, 0},
         {0, -1, 0},
         {0, 1, 0},
         0.5f,
         kFar,
         true,
         0},
        {"inside along the axis, leaving",
         {0, -0.5f, 0},
         {0, -1, 0},
         {0, -0.2f, 0},
         {0, 2, 0},
         0.5f,
         kFar,
         false,
         0},
    };
    for (const Case& c : cases) {
        float t = -1.0f;
        EXPECT_EQ(RayCapsuleDistance(c.origin, c.direction, c.a, c.b, c.r, c.best, t), c.hit)
            << c.name;
        if (c.hit) {
            EXPECT_NEAR(t, c.t, 1e-5) << c.name;
        }
    }
}

class CollisionVolumesTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        std::mt19937 rng(20);
        tools::ModelDesc m = ArmModel();
        m.meshes.resize(2);
        for (int i = 0; i < kCapsules; ++i) {
            const RandomCapsule c = MakeCapsule(rng, i);
            tools::CapsuleDesc d;
            d.joint = i % 4 - 1;
            d.a = {float(c.a.x), float(c.a.y), float(c.a.z)};
            d.b = {float(c.b.x), float(c.b.y), float(c.b.z)};
            d.radius = float(c.r);
            d.partCode = 100 + i;
            m.meshes[size_t(i % 2)].capsules.push_back(d);
        }
        for (tools::MeshDesc& mesh : m.meshes) mesh.subsetCount = 1;
        m.parts = {{"upper", 0, -1, 0}, {"lower", 1, -1, 0}};
        Install({{"volumes", m}});
        LoadedElement* element = Element("volumes");
        ASSERT_NE(element, nullptr);
        model_ = ModelInstance::Create(&scene_, element->index);
        ASSERT_NE(model_, nullptr);
        const double angle = 0.7;
        Transform3d placed;
        placed.axes.axisX.Set(std::cos(angle), 0.0, -std::sin(angle));
        placed.axes.axisY.Set(0.0, 1.0, 0.0);
        placed.axes.axisZ.Set(std::sin(angle), 0.0, std::cos(angle));
        placed.translation.Set(10.0, 2.0, -5.0);
        model_->SetTransform(placed, false);
    }
    void TearDown() override {
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }

    // Capsule k (part k % 2, entry k / 2) with its ends in the world, placed
    // by the double-precision joints.
    RandomCapsule World(int k, const MeshCapsule** record = nullptr) const {
        const MeshCapsule& c = model_->parts[k % 2]->mesh->capsules[uint32_t(k / 2)];
        if (record != nullptr) *record = &c;
        const Transform3d* joint =
            c.joint < 0 ? model_->RootTransform() : model_->JointTransform(c.joint);
        RandomCapsule w = {{c.a[0], c.a[1], c.a[2]}, {c.b[0], c.b[1], c.b[2]}, c.radius};
        joint->TransformPointDouble(w.a);
        joint->TransformPointDouble(w.b);
        return w;
    }

    test_support::FakeModelScene scene_;
    ModelInstance* model_ = nullptr;
};

// Through the model: the nearest capsule entered wins, as the least of
// ODE's answers over all capsules placed by their joints.
TEST_F(CollisionVolumesTest, RayFindsTheNearestCapsuleAsOdeDoes) {
    ASSERT_TRUE(InitPhysicsLibrary());
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> aim(-2.5, 2.5);
    const Vector3d& centre = model_->RootTransform()->translation;
    int hits = 0;
    for (int i = 0; i < 1000; ++i) {
        Vector3d origin = RandomUnit(rng);
        origin.Scale(12.0);
        origin.Add(centre);
        Vector3d unit = {centre.x + aim(rng), centre.y + aim(rng), centre.z + aim(rng)};
        unit.Subtract(origin);
        unit.Scale(1.0 / std::sqrt(unit.LengthSquared()));
        double expected = -1;
        const MeshCapsule* expectedCapsule = nullptr;
        bool outside = true;
        for (int k = 0; k < kCapsules; ++k) {
            const MeshCapsule* record = nullptr;
            const RandomCapsule w = World(k, &record);
            outside = outside && SegmentDistance(origin, w.a, w.b) > w.r + 1e-3;
            const double t = OdeRayCapsule(origin, unit, w.a, w.b, w.r);
            if (t >= 0 && (expected < 0 || t < expected)) {
                expected = t;
                expectedCapsule = record;
            }
        }
        if (!outside) continue;
        double best = kFar;
        float radius = 0;
        const MeshCapsule* capsule = nullptr;
        ASSERT_EQ(model_->IntersectRayWithVolumes(best, origin, unit, radius, capsule),
                  expected >= 0)
            << "ray " << i;
        if (expected < 0) continue;
        ++hits;
        EXPECT_NEAR(best, expected, 1e-4 * expected) << "ray " << i;
        EXPECT_EQ(capsule, expectedCapsule) << "ray " << i;
        EXPECT_EQ(radius, capsule->radius);
        // A limit below the entry keeps everything as it was.
        double nearer = best * 0.99;
        const MeshCapsule* none = nullptr;
        EXPECT_FALSE(model_->IntersectRayWithVolumes(nearer, origin, unit, radius, none));
        EXPECT_EQ(none, nullptr);
    }
    EXPECT_GT(hits, 300);
}

// The five samples of every capsule in order, the radius shrinking to each
// hit capsule's, against numpy over the same world ends.
TEST_F(CollisionVolumesTest, SphereTestMatchesBruteForce) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> around(-3.5, 3.5), size(0.05, 2.5);
    const Vector3d& root = model_->RootTransform()->translation;
    // The test order: part by part, capsule by capsule.
    std::vector<CodedCapsule> capsules;
    for (int part = 0; part < 2; ++part)
        for (int k = part; k < kCapsules; k += 2) {
            const MeshCapsule* record = nullptr;
            const RandomCapsule w = World(k, &record);
            capsules.push_back({w, record->partCode});
        }
    std::vector<SphereQuery> queries;
    for (int i = 0; i < 400; ++i)
        queries.push_back(
            {{root.x + around(rng), root.y + around(rng), root.z + around(rng)}, size(rng)});
    int compared = 0, found = 0;
    CompareSpheresWithNumpy(*model_, capsules, queries, compared, found);
    EXPECT_GT(compared, 380);
    EXPECT_GT(found, 100);
    EXPECT_LT(found, compared - 50);
}

// Any bit of the second flag word hides the model from both tests, and a
// part whose state flags are set hides its capsules.
TEST_F(CollisionVolumesTest, HiddenModelsAndPartsAreNeverHit) {
    const RandomCapsule w = World(0);
    const Vector3d mid = {(w.a.x + w.b.x) / 2, (w.a.y + w.b.y) / 2, (w.a.z + w.b.z) / 2};
    const Vector3d origin = {mid.x, mid.y + 50, mid.z};
    const Vector3d down = {0, -1, 0};
    const auto rayHits = [&] {
        double best = kFar;
        float radius = 0;
        const MeshCapsule* capsule = nullptr;
        return model_->IntersectRayWithVolumes(best, origin, down, radius, capsule);
    };
    const auto sphereHits = [&] {
        double radius = 0.01;
        int32_t code = -1;
        return model_->IntersectSphereWithVolumes(radius, mid, code);
    };
    ASSERT_TRUE(rayHits());
    ASSERT_TRUE(sphereHits());
    const uint32_t bits[] = {kModelHidden,        kModelNotPlacedMirror, kModelFollowedJointOff,
                             kModelHiddenByOther, kModelHiddenByOther2,  0x80000000u};
    for (const uint32_t bit : bits) {
        model_->flags2 = bit;
        EXPECT_FALSE(rayHits()) << bit;
        EXPECT_FALSE(sphereHits()) << bit;
    }
    model_->flags2 = 0;
    // Hiding every part leaves nothing to hit.
    model_->ShowElementAt(0, false);
    model_->ShowElementAt(1, false);
    EXPECT_FALSE(rayHits());
    EXPECT_FALSE(sphereHits());
}

// A model moves once one of its bodies is faster than a squared speed of
// 0.01; bodies without a rigid body do not count.
TEST(ModelMotionTest, MovingAboveTheSpeedLimit) {
    ASSERT_TRUE(InitPhysicsLibrary());
    PhysicsWorld world;
    ASSERT_TRUE(world.Create());
    ModelBody still, moving;
    ModelInstance model;
    model.bodies.Add(nullptr);
    model.bodies.Add(&still);
    model.bodies.Add(&moving);
    EXPECT_FALSE(IsModelMoving(model));
    moving.odeBody = world.CreateBody(&moving);
    ASSERT_NE(moving.odeBody, nullptr);
    struct Case {
        Vector3d velocity;
        bool moves;
    };
    // 0.1 squared rounds above 0.01: the speed whose square is 0.01 is the
    // double below it.
    const double limit = std::nextafter(0.1, 0.0);
    ASSERT_LE(limit * limit, 0.01);
    const double above = std::sqrt(0.0101);
    const Case cases[] = {{{0, 0, 0}, false},
                          {{limit, 0, 0}, false},
                          {{0, -limit, 0}, false},
                          {{0, 0, above}, true},
                          {{-0.06, -0.08, 0.01}, true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(SetBodyLinearVelocity(*moving.odeBody, c.velocity));
        EXPECT_EQ(IsModelMoving(model), c.moves) << c.velocity.x << ' ' << c.velocity.z;
    }
    world.DestroyBody(moving.odeBody);
    moving.odeBody = nullptr;
    model.bodies.clear();
}

// Sphere reach: an attach point of a shown part reaches a sphere when their
// centres lie closer than the two radii, the point's radius scaled with the
// skeleton.
class SphereReachTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc m = ArmModel();
        m.meshes = {{{{1, {0, 0.5f, 0}, 0.25f}, {-1, {2, 0, 0}, 0.5f}}, {}, 1}};
        m.parts = {{"arm", 0, -1, 0}};
        Install({{"reach", m}});
        model_ = ModelInstance::Create(&scene_, ElementIndex("reach"));
        ASSERT_NE(model_, nullptr);
        Transform3d placed;
        placed.SetScaledIdentity(1.0);
        placed.translation.Set(0.0, 0.0, 4.0);
        model_->SetTransform(placed, false);
    }
    void TearDown() override {
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }

    test_support::FakeModelScene scene_;
    ModelInstance* model_ = nullptr;
};

TEST_F(SphereReachTest, PointsOfShownPartsReach) {
    // Joint 1 lies at (0, 1, 0) from the root: the first point is at
    // (0, 1.5, 4), the second (on the root) at (2, 0, 4).
    struct Case {
        Vector3d centre;
        double radius;
        bool reaches;
    };
    const Case cases[] = {
        {{0, 1.5, 5.2}, 1.0, true},   // 1.2 < 1 + 0.25
        {{0, 1.5, 5.3}, 1.0, false},  // 1.3 > 1.25
        {{2, 0, 5.4}, 1.0, true},     // 1.4 < 1 + 0.5
        {{2, 0, 5.6}, 1.0, false},   {{10, 10, 10}, 1.0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SphereReach(*model_, c.centre, c.radius), c.reaches) << c.centre.z;
    model_->ShowElementAt(0, false);
    EXPECT_FALSE(SphereReach(*model_, {0, 1.5, 4}, 1.0));
}

#ifdef DEMO_DATA_FOLDER

// The demo deckhand as model_writer writes it: capsules on its trunk, head
// and limbs, with part codes and the torn sleeve of a struck left arm.
class DeckhandVolumesTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        g_projectFolders.dataFolder = Path(("C:" + std::string(DEMO_DATA_FOLDER)).c_str());
        LoadGameContent();
    }
    void TearDown() override {
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }

    test_support::FakeModelScene scene_;
};

TEST_F(DeckhandVolumesTest, CapsulesLoadAndAreHitWhereOdeSays) {
    // Loaded through the catalog: the block passed the load check.
    const LoadedElement* deckhand = Element("models\\deckhand");
    ASSERT_NE(deckhand, nullptr);
    const ModelView view = ModelView::Of(deckhand);
    ASSERT_EQ(view.PartCount(), 1);
    const int32_t mesh = view.PartMesh(0);
    ASSERT_GE(mesh, 0);
    constexpr int kLimbs = 6;
    ASSERT_EQ(view.Mesh(mesh)->capsules.count, uint32_t(kLimbs));
    const SkeletonView skeleton = SkeletonView::Of(deckhand);
    struct Limb {
        const char* joint;
        int32_t code;
        bool sleeve;
    } limbs[kLimbs] = {{"spine", 0, false}, {"head", 1, false},  {"arm_l", 2, true},
                       {"arm_r", 2, false}, {"leg_l", 3, false}, {"leg_r", 3, false}};
    for (int k = 0; k < kLimbs; ++k) {
        const MeshCapsule* capsule = view.Capsule(mesh, k);
        ASSERT_NE(capsule, nullptr);
        EXPECT_EQ(capsule->joint, skeleton.FindJoint(TextRef(limbs[k].joint))) << k;
        EXPECT_EQ(capsule->partCode, limbs[k].code) << k;
        const RelArray<int32_t>* damage = view.CapsuleDamageParts(mesh, k);
        ASSERT_EQ(damage != nullptr, limbs[k].sleeve) << k;
        if (damage == nullptr) continue;
        ASSERT_EQ(damage->count, 1u);
        const TextRef material = view.MaterialName((*damage)[0u]);
        EXPECT_EQ(std::string(material.data, size_t(material.length)), "sleeve");
    }

    ModelInstance* model = ModelInstance::Create(&scene_, ElementIndex("models\\deckhand"));
    ASSERT_NE(model, nullptr);
    Transform3d placed;
    placed.SetScaledIdentity(1.0);
    placed.translation.Set(3.0, 0.0, -2.0);
    model->SetTransform(placed, false);
    const auto world = [&](int k) {
        const MeshCapsule& c = model->parts[0]->mesh->capsules[uint32_t(k)];
        RandomCapsule w = {{c.a[0], c.a[1], c.a[2]}, {c.b[0], c.b[1], c.b[2]}, c.radius};
        const Transform3d* joint = model->JointTransform(c.joint);
        joint->TransformPointDouble(w.a);
        joint->TransformPointDouble(w.b);
        return w;
    };

    // Rays from all round at the body: the nearest of ODE's answers.
    ASSERT_TRUE(InitPhysicsLibrary());
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> aim(-0.3, 0.3), height(0.0, 1.8);
    const Vector3d centre = model->JointTransform(0)->translation;
    int hits = 0;
    std::vector<int> codesHit(4, 0);
    for (int i = 0; i < 600; ++i) {
        Vector3d origin = RandomUnit(rng);
        origin.Scale(4.0);
        origin.Add(centre);
        Vector3d unit = {centre.x + aim(rng), centre.y + height(rng), centre.z + aim(rng)};
        unit.Subtract(origin);
        unit.Scale(1.0 / std::sqrt(unit.LengthSquared()));
        double expected = -1;
        int expectedLimb = -1;
        for (int k = 0; k < kLimbs; ++k) {
            const RandomCapsule w = world(k);
            ASSERT_GT(SegmentDistance(origin, w.a, w.b), w.r);
            const double t = OdeRayCapsule(origin, unit, w.a, w.b, w.r);
            if (t >= 0 && (expected < 0 || t < expected)) {
                expected = t;
                expectedLimb = k;
            }
        }
        double best = kFar;
        float radius = 0;
        const MeshCapsule* capsule = nullptr;
        ASSERT_EQ(model->IntersectRayWithVolumes(best, origin, unit, radius, capsule),
                  expected >= 0)
            << "ray " << i;
        if (expected < 0) continue;
        ++hits;
        EXPECT_NEAR(best, expected, 1e-4 * expected) << "ray " << i;
        EXPECT_EQ(capsule, &model->parts[0]->mesh->capsules[uint32_t(expectedLimb)]) << i;
        ++codesHit[size_t(capsule->partCode)];
    }
    EXPECT_GT(hits, 150);
    for (int code = 0; code < 4; ++code) EXPECT_GT(codesHit[size_t(code)], 0) << code;

    // Spheres about the body against the numpy brute force.
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    std::vector<CodedCapsule> capsules;
    for (int k = 0; k < kLimbs; ++k) capsules.push_back({world(k), limbs[k].code});
    std::uniform_real_distribution<double> size(0.01, 0.4);
    std::vector<SphereQuery> queries;
    for (int i = 0; i < 300; ++i)
        queries.push_back(
            {{centre.x + 2 * aim(rng), centre.y + height(rng), centre.z + 2 * aim(rng)},
             size(rng)});
    int compared = 0, found = 0;
    CompareSpheresWithNumpy(*model, capsules, queries, compared, found);
    EXPECT_GT(compared, 280);
    EXPECT_GT(found, 60);
    EXPECT_LT(found, compared - 30);
}

#endif  // DEMO_DATA_FOLDER
