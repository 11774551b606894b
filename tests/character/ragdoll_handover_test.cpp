// The ragdoll hand-over: absolute poses and body velocities of a two-instant
// capture against Python sums and numpy.float32 differences, checked again
// by a real ODE step (gravity off: every body moves by v dt); and the
// character's hook: the source layer, layers that are not ready, the first
// start time kept and bodies without an ODE body.

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ode/ode.h>

#include "../model/animation/clip_fixture.h"
#include "character/character.h"
#include "character/character_package.h"
#include "character/ragdoll_handover.h"
#include "geometry/physics/model_body.h"
#include "geometry/physics/ode_world.h"
#include "model/instance/model_instance.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"

using namespace character;

namespace {

std::string Hex(double v) {
    char text[40];
    snprintf(text, sizeof(text), "%a", v);
    return text;
}

Transform34f RandomFrame(std::mt19937& random) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vector3d axis = {u(random), u(random), u(random) + 1.5};
    axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
    Transform3d t;
    t.axes.SetAxisAngleVector(2.0 * u(random), axis);
    t.translation = {u(random), u(random), u(random)};
    Transform34f f;
    f.FromDouble(t);
    return f;
}

// The twelve floats of a frame, as Python reads them.
void AppendFrame(std::string& out, const Transform34f& f) {
    const float v[12] = {f.axes.axisX.x, f.axes.axisX.y,  f.axes.axisX.z,  f.axes.axisY.x,
                         f.axes.axisY.y, f.axes.axisY.z,  f.axes.axisZ.x,  f.axes.axisZ.y,
                         f.axes.axisZ.z, f.translation.x, f.translation.y, f.translation.z};
    for (float x : v) out += Hex(x) + ",";
}

// A physics world without gravity and bodies standing for the model's.
class Bodies {
public:
    Bodies() {
        EXPECT_TRUE(InitPhysicsLibrary());
        EXPECT_TRUE(world.Create());
        dWorldSetGravity(world.Id(), 0.0, 0.0, 0.0);
    }
    ~Bodies() { Clear(); }
    void Clear() {
        for (ModelBody* body : *list) {
            if (body->odeBody != nullptr) world.DestroyBody(body->odeBody);
            delete body;
        }
        list->count = 0;
        list->clear();
    }
    // A body of the joint at a place of its own; without ODE body when asked.
    void Add(int32_t joint, bool ode) {
        auto* body = new ModelBody;
        body->joint = joint;
        if (ode) {
            body->odeBody = world.CreateBody(body);
            SetBodyPosition(*body->odeBody, {double(list->count), 0.5, -1.0});
            dBodyEnable(body->odeBody->id);
        }
        list->Add(body);
    }

    PhysicsWorld world;
    baseArray<ModelBody*> own;
    baseArray<ModelBody*>* list = &own;
};

}  // namespace

TEST(RagdollHandOver, VelocitiesMatchNumpyAndMoveOdeBodies) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    // Joints: 0 root, 1 and 4 under it, 2 under 1, 3 under 1 but detached;
    // listed so that 4's parent comes first only by the chain walk.
    tools::ModelDesc m;
    m.joints = {{"root", -1, RestAt(0, 1, 0)},
                {"spine", 0, RestAt(0, 0.3f, 0)},
                {"head", 1, RestAt(0, 0.4f, 0)},
                {"prop", 1, RestAt(0.2f, 0, 0), kJointDetached},
                {"leg", 0, RestAt(0.1f, -0.5f, 0)}};
    const std::vector<uint8_t> block = tools::ModelBlockBytes(m);
    SkeletonEvaluator skeleton;
    ASSERT_TRUE(skeleton.SetSkeleton(reinterpret_cast<const ModelData*>(block.data())->Skeleton()));
    const int n = skeleton.JointCount();
    ASSERT_EQ(n, 5);

    std::mt19937 random(77);
    PoseTransition sample(&skeleton);
    ASSERT_TRUE(sample.Resize(n));
    std::string frames;
    for (int j = 0; j < n; ++j) {
        sample.entries[j].from = RandomFrame(random);
        sample.entries[j].to = sample.entries[j].from;
        // The root and joint 4 below it do not move between the instants.
        if (j != 0 && j != 4) sample.entries[j].to = RandomFrame(random);
        AppendFrame(frames, sample.entries[j].from);
        AppendFrame(frames, sample.entries[j].to);
    }
    baseArray<Transform3d> first, second;
    ASSERT_TRUE(AbsoluteCapturedPoses(sample, skeleton, first, second));

    Bodies bodies;
    for (int j = 0; j < n; ++j) bodies.Add(j, true);
    bodies.Add(1, false);  // no ODE body: nothing set
    bodies.Add(9, true);   // a joint the poses lack: left at rest
    SetHandOverVelocities(*bodies.list, first, second);

    // Python: the same sums in doubles, translations to float32, the
    // difference times 100 in float32.
    bool ok = false;
    const std::string out = RunPython(R"(
import sys
import numpy as np
v = [float.fromhex(x) for x in sys.argv[1].split(',') if x]
parents = [-1, 0, 1, 1, 0]
detached = [False, False, False, True, False]
def frame(k):
    f = v[12 * k:12 * k + 12]
    return [f[0:3], f[3:6], f[6:9], f[9:12]]
def apply(p, c):  # p after c
    # x and y of a rotated vector pass through a float, as the engine keeps them.
    def rot(a):
        r = [a[0] * p[0][i] + a[1] * p[1][i] + a[2] * p[2][i] for i in range(3)]
        return [float(np.float32(r[0])), float(np.float32(r[1])), r[2]]
    t = rot(c[3])
    return [rot(c[0]), rot(c[1]), rot(c[2]), [t[i] + p[3][i] for i in range(3)]]
poses = []
for instant in (0, 1):
    a = []
    for j in range(5):
        f = frame(2 * j + instant)
        a.append(f if parents[j] < 0 or detached[j] else apply(a[parents[j]], f))
    poses.append(a)
for j in range(5):
    t0 = np.float32(poses[0][j][3])
    t1 = np.float32(poses[1][j][3])
    d = (t1 - t0) * np.float32(100.0)
    print(' '.join(float(x).hex() for x in d))
)",
                                      {frames}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    std::vector<Vector3d> expected;
    for (std::string x, y, z; lines >> x >> y >> z;)
        expected.push_back({std::strtod(x.c_str(), nullptr), std::strtod(y.c_str(), nullptr),
                            std::strtod(z.c_str(), nullptr)});
    ASSERT_EQ(expected.size(), size_t(n));
    EXPECT_EQ(expected[4].LengthSquared(), 0.0);
    std::vector<Vector3d> before;
    for (ModelBody* body : *bodies.list)
        before.push_back(body->odeBody != nullptr ? BodyPosition(*body->odeBody) : Vector3d{});
    for (int j = 0; j < n; ++j) {
        const Vector3d got = BodyLinearVelocity(*(*bodies.list)[j]->odeBody);
        EXPECT_EQ(got.x, expected[size_t(j)].x) << j;
        EXPECT_EQ(got.y, expected[size_t(j)].y) << j;
        EXPECT_EQ(got.z, expected[size_t(j)].z) << j;
    }
    const Vector3d rest = BodyLinearVelocity(*(*bodies.list)[n + 1]->odeBody);
    EXPECT_EQ(rest.LengthSquared(), 0.0);

    // One real ODE step: every body moves by v dt.
    const double dt = 0.02;
    dWorldStep(bodies.world.Id(), dt);
    for (int j = 0; j < n; ++j) {
        const Vector3d at = BodyPosition(*(*bodies.list)[j]->odeBody);
        const Vector3d& v = expected[size_t(j)];
        EXPECT_NEAR(at.x - before[size_t(j)].x, v.x * dt, 1e-9) << j;
        EXPECT_NEAR(at.y - before[size_t(j)].y, v.y * dt, 1e-9) << j;
        EXPECT_NEAR(at.z - before[size_t(j)].z, v.z * dt, 1e-9) << j;
    }
}

namespace {

constexpr int kJoints = 3;

tools::ModelDesc Walker() {
    tools::ModelDesc m;
    for (int j = 0; j < kJoints; ++j)
        m.joints.push_back({"j" + std::to_string(j), j - 1, RestAt(0.0f, 0.5f, 0.0f), 0});
    m.subElements = {"shared\\moves"};
    // Clip 0 moves every joint; clip 1 another way.
    std::vector<int32_t> map0, map1;
    for (int j = 0; j < kJoints; ++j) map0.push_back(j), map1.push_back(kJoints + j);
    m.clips = {{"walk", 0, 0, 0, 1.0f, true, 0, map0}, {"wave", 0, 0, 0, 1.0f, true, 0, map1}};
    m.parts = {{"body", -1, -1, 0}};
    return m;
}

std::vector<TrackFunction> WalkerTracks() {
    std::vector<TrackFunction> tracks;
    for (int i = 0; i < 2 * kJoints; ++i)
        tracks.push_back([i](double t) {
            return TrackPose{{float((i + 1) * t), float(0.5 - 0.2 * i * t), float(0.1 * i)},
                             AxisAngle(0, 0, 1, 0.4 * (i + 1) * t)};
        });
    return tracks;
}

void PlayOn(ClipSequencePlayer& layer, int clip) {
    ClipSequence s;
    ClipSlot slot;
    slot.start = 0.0f;
    slot.end = 1.0f;
    slot.clip = clip;
    slot.loop = 1;
    s.AddSlot(slot);
    s.AddKey(0.0f, 1.0f);
    s.AddKey(1.0f, 1.0f);
    s.length = 1.0f;
    layer.SetSequence(s);
    layer.Start(0.3);
}

struct TimedScene : test_support::FakeModelScene {
    double now = 12.5;
    double SceneTime() override { return now; }
};

// A character on the walker's model whose layers play as asked.
class Walking {
public:
    Walking(LoadedElement* element, TimedScene* scene, bool layer0, bool layer1) {
        package.model = element;
        body = new ModelInstance;
        body->scene = scene;
        c = new Character(&package, body);
        c->AddToScene();
        if (layer0) PlayOn(c->anim.Layer(0), 0);
        if (layer1) PlayOn(c->anim.Layer(1), 1);
        c->anim.Step();
        bodies.list = &body->bodies;
        for (int j = 0; j < kJoints; ++j) bodies.Add(j, true);
        bodies.Add(0, false);
    }
    ~Walking() {
        bodies.Clear();
        // The list is the model's: the member clears its own from now on.
        bodies.list = &bodies.own;
        TearDownCharacters(*static_cast<ModelScene*>(body->scene));
        delete body;
    }

    // What the layer gives when captured the same way.
    std::vector<Vector3f> Expected(int layer) {
        PoseTransition sample(&c->anim);
        c->anim.Layer(layer).CapturePose(sample, kHandOverStep);
        baseArray<Transform3d> first, second;
        EXPECT_TRUE(AbsoluteCapturedPoses(sample, c->anim, first, second));
        std::vector<Vector3f> v;
        for (int j = 0; j < kJoints; ++j) v.push_back(HandOverVelocity(first[j], second[j]));
        return v;
    }
    std::vector<Vector3f> Got() {
        std::vector<Vector3f> v;
        for (int j = 0; j < kJoints; ++j) {
            const Vector3d d = BodyLinearVelocity(*body->bodies[j]->odeBody);
            v.push_back({float(d.x), float(d.y), float(d.z)});
        }
        return v;
    }

    CharacterPackage package;
    ModelInstance* body = nullptr;
    Character* c = nullptr;
    Bodies bodies;
};

bool Same(const std::vector<Vector3f>& a, const std::vector<Vector3f>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z) return false;
    return a.size() == b.size();
}

}  // namespace

TEST(RagdollHandOver, TheCharacterHandsOverFromItsReadyLayer) {
    PackedCurves curves(WalkerTracks(), 21, 1.0);
    ASSERT_TRUE(curves.Valid());
    ClipRig rig(Walker(), curves);
    LoadedElement element;
    element.block = rig.Model();
    struct Row {
        const char* what;
        bool layer0, layer1;
        int source;  // -1: none
    } rows[] = {
        {"both ready: layer 1", true, true, 1},
        {"only layer 0", true, false, 0},
        {"only layer 1", false, true, 1},
        {"none ready: bodies at rest", false, false, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TimedScene scene;
        Walking a(&element, &scene, row.layer0, row.layer1);
        Walking twin(&element, &scene, row.layer0, row.layer1);
        a.body->handler->AfterBodiesPlaced();
        EXPECT_NE(a.body->flags & kModelRagdoll, 0u);
        EXPECT_EQ(a.c->animState.ragdollStart, 12.5);
        for (int j = 0; j < kJoints; ++j) EXPECT_EQ(a.body->bodies[j]->awake, 1) << j;
        // The body without an ODE body keeps its flags.
        EXPECT_EQ(a.body->bodies[kJoints]->awake, 0);
        if (row.source < 0) {
            for (const Vector3f& v : a.Got()) EXPECT_EQ(v.x * v.x + v.y * v.y + v.z * v.z, 0.0f);
            continue;
        }
        const std::vector<Vector3f> expected = twin.Expected(row.source);
        EXPECT_TRUE(Same(a.Got(), expected));
        bool moving = false;
        for (const Vector3f& v : expected) moving = moving || v.x != 0.0f || v.y != 0.0f;
        EXPECT_TRUE(moving);
        // A second hand-over keeps the first start time.
        scene.now = 20.0;
        a.body->handler->AfterBodiesPlaced();
        EXPECT_EQ(a.c->animState.ragdollStart, 12.5);
    }
}
