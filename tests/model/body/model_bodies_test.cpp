// Physics bodies on real ODE: the summed masses read back against numpy's
// inertia of spheres and boxes moved into the joint frame, the hinge and
// universal joints with their stops, impulses against numpy on a five-body
// chain, reading the poses back, the link and physics edge cases, and writer-built
// misuse that ODE would abort on.
#include <ode/ode.h>

#include <functional>
#include <sstream>

#include "geometry/physics/motion_scene.h"
#include "model/body/body_fixture.h"
#include "model/body/impulse_record.h"
#include "model/body/model_world_host.h"
#include "model/link/object_link.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"

namespace {

const Vector3d kZ = {0, 0, 1};

// Two shapes in different frames on two rotated, moved joints.
tools::ModelDesc Weights() {
    tools::ModelDesc m;
    m.joints = {{"root", -1, Frame(0.3, kZ, 0.5f, 1, -0.25f)},
                {"arm", 0, Frame(0.7, {1, 1, 0}, 1, 2, 0.5f)}};
    m.bodies = {{0,
                 0,
                 0,
                 -1,
                 0,
                 {{kBodyShapeSphere, Frame(0.5, {0, 1, 0}, 0.6f, 1.1f, -0.2f), {}, 0.4f, 3}}},
                {0,
                 0,
                 0,
                 -1,
                 1,
                 {{kBodyShapeBox, Frame(-0.4, {1, 0, 1}, 1.2f, 2.3f, 0.4f), {0.5f, 1, 1.5f}, 0, 5},
                  {kBodyShapeSphere, Frame(0, kZ, 0.8f, 1.7f, 0.9f), {}, 0.3f, 2}}}};
    return m;
}

// A post and an arm hanging from it, joined at (0, -0.5, 0) about z; equal
// second stops make a hinge, different ones a universal joint.
tools::ModelDesc Lamp(float secondLow, float secondHigh) {
    tools::ModelDesc m;
    m.joints = {{"post"}, {"arm", 0, Frame(0, kZ, 0, -1, 0)}};
    m.bodies = {
        {4, 6, 0, -1, 0, {{kBodyShapeBox, Frame(0, kZ, 0, 0, 0), {0.4f, 0.4f, 0.4f}, 0, 3}}},
        {0, 0, 0, -1, 1, {{kBodyShapeBox, Frame(0, kZ, 0, -1, 0), {0.2f, 1, 0.2f}, 0, 1}}}};
    m.bodyJoints = {
        {0, 1, {1, 0, 0}, {0, 0, 1}, {0, -0.5f, 0}, -0.5f, 0.3f, secondLow, secondHigh}};
    return m;
}

// n bodies in a row on joints 0..n-1 (masses 1..n), hinged in reverse
// order so that distances need every pass; joint n hangs from joint n-1
// without a body, joint n+1 is a second root without one.
tools::ModelDesc Chain(int n = 5) {
    tools::ModelDesc m;
    for (int k = 0; k < n; ++k) {
        m.joints.push_back({"j" + std::to_string(k), k - 1, Frame(0, kZ, float(k), 0, 0)});
        m.bodies.push_back({3,
                            2,
                            0,
                            -1,
                            k,
                            {{kBodyShapeBox,
                              Frame(0.2 * k, {1, 0, 0}, float(k), 0, 0),
                              {0.8f, 0.3f, 0.4f},
                              0,
                              float(k + 1)}}});
    }
    m.joints.push_back({"tip", n - 1, Frame(0, kZ, float(n), 0, 0)});
    m.joints.push_back({"tail", -1, Frame(0, kZ, -3, 0, 0)});
    for (int k = n - 2; k >= 0; --k)
        m.bodyJoints.push_back({k, k + 1, {1, 0, 0}, {0, 0, 1}, {k + 0.5f, 0, 0}, -1, 1, 0, 0});
    return m;
}

// Every shape of body 0 is unusable; body 1 keeps its one good shape; the
// joints put both ends on one body, have no axis or no second axis, or
// touch the body without a rigid body.
tools::ModelDesc Misfit() {
    const float nan = std::nanf("");
    const tools::Transform at = Frame(0, kZ, 0, 0, 0);
    tools::ModelDesc m;
    m.joints = {{"root"}, {"arm", 0, Frame(0, kZ, 0, -1, 0)}};
    m.bodies = {
        {0,
         0,
         0,
         -1,
         0,
         {{kBodyShapeSphere, at, {}, 0, 1},
          {kBodyShapeBox, at, {1, 0, 1}, 0, 1},
          {kBodyShapeBox, at, {1, 1, 1}, 0, 0},
          {kBodyShapeSphere, at, {}, 1, nan},
          {kBodyShapeSphere, at, {}, 1, -2},
          {kBodyShapeBox, at, {1, -1, 1}, 0, 1},
          {7, at, {1, 1, 1}, 1, 1}}},
        {0, 0, 0, -1, 1, {{kBodyShapeBox, at, {1, 1, 1}, 0, 1}, {kBodyShapeSphere, at, {}, -1, 1}}},
        {0, 0, 0, -1, 1, {{kBodyShapeBox, at, {0.5f, 0.5f, 0.5f}, 0, 2}}}};
    m.bodyJoints = {{1, 1, {1, 0, 0}, {0, 0, 1}, {0, -0.5f, 0}, -1, 1, 0, 0},
                    {1, 2, {1, 0, 0}, {0, 0, 0}, {0, -0.5f, 0}, -1, 1, 0, 0},
                    {1, 2, {0, 0, 1}, {0, 0, 1}, {0, -0.5f, 0}, -1, 1, -1, 1},
                    {0, 1, {1, 0, 0}, {0, 0, 1}, {0, -0.5f, 0}, -1, 1, 0, 0},
                    {1, 2, {1, 0, 0}, {0, 0, 1}, {0, -0.5f, 0}, -1, 1, 0, 0}};
    return m;
}

// One joint and one box body, caches sized for a box hull.
tools::ModelDesc Crate() {
    tools::ModelDesc m;
    m.joints = {{"root"}};
    m.bodies = {{8, 18, 0, -1, 0, {{kBodyShapeBox, Frame(0, kZ, 0, 0, 0), {1, 1, 1}, 0, 4}}}};
    return m;
}

Vector3d Get(const dReal* v) {
    return {v[0], v[1], v[2]};
}

double Distance(const Vector3d& a, const Vector3d& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

bool IsZero(const Vector3d& v) {
    return v.x == 0.0 && v.y == 0.0 && v.z == 0.0;
}

// The rigid body of body i.
dBodyID Ode(const ModelInstance* m, int i) {
    return m->bodies[i]->odeBody != nullptr ? m->bodies[i]->odeBody->id : nullptr;
}

ImpulseRecord Hit(int32_t joint) {
    return {{2.2f, 0.4f, 0.3f}, {0.3f, 0.2f, -0.9f}, {0, 1, 0.2f}, 7, 3, 4, joint};
}

}  // namespace

class ModelBodiesTest : public BodyFixture {
protected:
    void SetUp() override {
        BodyFixture::SetUp();
        Install({{"weights", Weights()},
                 {"lamp", Lamp(0, 0)},
                 {"swing", Lamp(-0.2f, 0.4f)},
                 {"chain", Chain()},
                 {"long chain", Chain(11)},
                 {"misfit", Misfit()},
                 {"crate", Crate()}});
    }
    void TearDown() override {
        BodyFixture::TearDown();
        for (ShapeMeshBlock* block : hulls_) MemFree(block);
    }
    // A box hull for every body with a shape, in the world's body group, as
    // the model's query parts would put it.
    void GiveHulls(ModelInstance* m, const Vector3f& half) {
        for (ModelBody* body : m->bodies) {
            if (body->shape == nullptr) continue;
            TriMesh mesh;
            BoxMesh(mesh, half);
            ShapeMeshBlock* block = BuildShapeMeshBlock(mesh, true);
            ASSERT_NE(block, nullptr);
            hulls_.push_back(block);
            body->shape->shape.triangleMesh = &block->mesh;
            body->shape->shape.meshIndex = &block->index;
            body->shape->collisionFlags |= kPartCollidesWithBodies;
            body->shape->shape.UpdateWorldBounds();
            GeometryTree::Insert(tree_.groups[1], body->shape->shape);
        }
    }

    std::vector<ShapeMeshBlock*> hulls_;
};

// The world steps the bodies and hands the poses back through the model
// host: the model is marked moved and its root falls with its body.
TEST_F(ModelBodiesTest, TheMotionWorldMovesAModelThroughItsHost) {
    ModelInstance* m = Make("crate");
    GiveHulls(m, {0.5f, 0.5f, 0.5f});
    m->SetPhysicsActive(true);
    ASSERT_NE(m->flags & kModelPhysicsActive, 0u);
    ASSERT_EQ(m->bodies[0]->vertexCache.count, 8);
    ASSERT_EQ(m->bodies[0]->awake, 1);
    const double before = m->RootTransform()->translation.y;
    m->flags &= ~kModelMoved;
    world_.Update(0.1);
    EXPECT_NE(m->flags & kModelMoved, 0u);
    EXPECT_EQ(m->flags & kModelBodiesUnsynced, 0u);
    const double fallen = before - m->RootTransform()->translation.y;
    EXPECT_GT(fallen, 0.02);
    const Vector3d body = Get(dBodyGetPosition(Ode(m, 0)));
    EXPECT_NEAR(body.y - before, -fallen, 1e-6);
    EXPECT_NEAR(body.y, m->evaluator->Joints()[0].translation.y, 1e-6);
}

// dBodyGetMass of each body against numpy: per shape the sphere's 2/5 m r^2
// or the box's m/12 (b^2 + c^2), rotated into the joint's frame (the rest
// transform's rigid inverse times the shape's), moved by the parallel axes, summed
// and taken about the common centre, which is the body's centre offset.
TEST_F(ModelBodiesTest, SummedMassesMatchNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    ModelInstance* m = Make("weights");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->bodies.count, 2);
    EXPECT_NE(m->flags & kModelHasBodies, 0u);
    EXPECT_EQ(m->flags & kModelFixedRoot, 0u);
    const tools::ModelDesc desc = Weights();
    std::string input;
    for (const tools::BodyDesc& body : desc.bodies) {
        AppendRows(input, desc.joints[size_t(body.joint)].rest);
        for (const tools::BodyShapeDesc& s : body.shapes) {
            AppendHex(input, s.kind);
            AppendHex(input, s.mass);
            AppendHex(input, s.radius);
            for (const float e : s.edges) AppendHex(input, e);
            AppendRows(input, s.transform);
        }
        input += ";";
    }
    const char* script = R"(
import sys
import numpy as np
def frame(v):
    m = np.eye(4)
    for k in range(4):
        m[0:3, k] = v[3 * k:3 * k + 3]
    return m
for body in sys.argv[1].split(';')[:-1]:
    v = [float.fromhex(w) for w in body.split()]
    rest = frame(v[0:12])
    to_joint = np.eye(4)
    to_joint[0:3, 0:3] = rest[0:3, 0:3].T
    to_joint[0:3, 3] = -rest[0:3, 0:3].T @ rest[0:3, 3]
    total, first, inertia = 0.0, np.zeros(3), np.zeros((3, 3))
    for k in range(12, len(v), 18):
        kind, m, r, a, b, c = v[k:k + 6]
        local = to_joint @ frame(v[k + 6:k + 18])
        rot, d = local[0:3, 0:3], local[0:3, 3]
        if kind == 1:
            own = 0.4 * m * r * r * np.eye(3)
        else:
            own = m / 12 * np.diag([b * b + c * c, a * a + c * c, a * a + b * b])
        inertia += rot @ own @ rot.T + m * (d @ d * np.eye(3) - np.outer(d, d))
        total += m
        first += m * d
    centre = first / total
    inertia -= total * (centre @ centre * np.eye(3) - np.outer(centre, centre))
    print(repr(total), *map(repr, centre), *map(repr, inertia.flatten()))
)";
    bool ok = false;
    const std::string out = RunPython(script, {input}, &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    for (int b = 0; b < 2; ++b) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream in(line);
        double total = 0.0, centre[3], inertia[9];
        in >> total;
        for (double& v : centre) in >> v;
        for (double& v : inertia) in >> v;
        ASSERT_NE(Ode(m, b), nullptr);
        dMass mass;
        dBodyGetMass(Ode(m, b), &mass);
        EXPECT_NEAR(mass.mass, total, 1e-12) << "body " << b;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(mass.I[4 * r + c], inertia[3 * r + c], 1e-9) << b << r << c;
        const Vector3f& offset = m->bodies[b]->centreOffset;
        EXPECT_NEAR(offset.x, centre[0], 1e-6);
        EXPECT_NEAR(offset.y, centre[1], 1e-6);
        EXPECT_NEAR(offset.z, centre[2], 1e-6);
    }
}

// ODE's rest settings of every body; models of more than ten bodies settle
// sooner.
TEST_F(ModelBodiesTest, RestSettingsFollowTheBodyCount) {
    struct Case {
        const char* name;
        double threshold;
    };
    for (const Case& c : {Case{"weights", 0.5}, Case{"chain", 0.5}, Case{"long chain", 4.0}}) {
        ModelInstance* model = Make(c.name);
        for (int b = 0; b < model->bodies.count; ++b) {
            ASSERT_NE(Ode(model, b), nullptr) << c.name;
            EXPECT_EQ(model->bodies[b]->odeBody->restLinear, c.threshold) << c.name;
            EXPECT_EQ(model->bodies[b]->odeBody->restAngular, c.threshold) << c.name;
            EXPECT_EQ(dBodyGetAutoDisableTime(Ode(model, b)), 3.0);
            EXPECT_EQ(dBodyGetAutoDisableSteps(Ode(model, b)), 0);
        }
    }
}

// Equal second stops make a hinge (anchor and negated axis taken through
// the placement), different ones a universal joint whose error reduction
// starts at 0.01; stepping under gravity with a spin keeps the angles
// within the stops.
TEST_F(ModelBodiesTest, HingeOrUniversalAndTheStopsHold) {
    struct Case {
        const char* name;
        int type;
        float erpFactor;
    };
    const Case cases[] = {{"lamp", dJointTypeHinge, 1.0f}, {"swing", dJointTypeUniversal, 0.01f}};
    for (const Case& c : cases) {
        ModelInstance* m = Make(c.name);
        Transform3d place;
        place.axes.SetAxisAngle(0.6, 0, 1, 0);
        place.translation.Set(2.0, 1.0, -1.0);
        m->handler->SetTransform(place, false);
        m->SetPhysicsActive(true);
        ASSERT_NE(m->flags & kModelPhysicsActive, 0u) << c.name;
        ASSERT_NE(m->jointGroup, nullptr);
        ASSERT_EQ(m->jointGroup->count, 1);
        const PhysicsJoint& joint = *m->jointGroup->joints[0];
        ASSERT_EQ(dJointGetType(joint.id), c.type) << c.name;
        EXPECT_EQ(joint.erpFactor, c.erpFactor);
        EXPECT_EQ(dJointGetBody(joint.id, 0), Ode(m, 1));
        EXPECT_EQ(dJointGetBody(joint.id, 1), Ode(m, 0));
        dVector3 anchor, axis;
        Vector3d wantAnchor = {0, -0.5, 0}, wantAxis = {0, 0, -1};
        place.TransformPointDouble(wantAnchor);
        place.axes.RotateVector(wantAxis);
        if (c.type == dJointTypeHinge) {
            dJointGetHingeAnchor(joint.id, anchor);
            dJointGetHingeAxis(joint.id, axis);
        } else {
            dJointGetUniversalAnchor(joint.id, anchor);
            dJointGetUniversalAxis1(joint.id, axis);
        }
        EXPECT_LT(Distance(Get(anchor), wantAnchor), 1e-6) << c.name;
        EXPECT_LT(Distance(Get(axis), wantAxis), 1e-6) << c.name;

        Vector3d spin = {0, 0, 6};
        place.axes.RotateVector(spin);
        dBodySetAngularVel(Ode(m, 1), spin.x, spin.y, spin.z);
        double low = 0.0, high = 0.0;
        for (int step = 0; step < 240; ++step) {
            StepBodies(m, 1.0 / 120, 1);
            const double a = c.type == dJointTypeHinge ? dJointGetHingeAngle(joint.id)
                                                       : dJointGetUniversalAngle1(joint.id);
            low = std::fmin(low, a);
            high = std::fmax(high, a);
            if (c.type == dJointTypeUniversal) {
                const double b = dJointGetUniversalAngle2(joint.id);
                EXPECT_GE(b, -0.2 - 0.05) << c.name << " step " << step;
                EXPECT_LE(b, 0.4 + 0.05) << c.name << " step " << step;
            }
        }
        EXPECT_GE(low, -0.5 - 0.05) << c.name;
        EXPECT_LE(high, 0.3 + 0.05) << c.name;
        EXPECT_TRUE(low < -0.4 || high > 0.2) << c.name << ": the spin reached no stop";
    }
}

// Each body's velocities change by F share / m and I^-1 tau with the masses
// read back, for hits along a five-body chain; the spin weights by body-
// joint distance (1, 1, 0.5, 0) are written out per case.
TEST_F(ModelBodiesTest, ImpulsesMatchNumpyOnAFiveBodyChain) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    struct Case {
        int32_t joint;
        double spin[5];
    };
    const Case cases[] = {{2, {0.5, 1, 1, 1, 0.5}},
                          {0, {1, 1, 0.5, 0, 0}},
                          {-1, {1, 1, 0.5, 0, 0}},  // the main body
                          {5, {0, 0, 0.5, 1, 1}},   // walks up to joint 4
                          {6, {1, 1, 0.5, 0, 0}}};  // no body up its chain
    std::string input;
    for (const Case& c : cases) {
        ModelInstance* m = Make("chain");
        Transform3d place;
        place.axes.SetAxisAngle(-0.3, 1, 0, 0);
        place.translation.Set(0.0, 2.0, 0.5);
        m->handler->SetTransform(place, false);
        m->SetPhysicsActive(true);
        ASSERT_EQ(m->mainBody, m->bodies[0]);
        const ImpulseRecord hit = Hit(c.joint);
        m->ApplyImpulse(hit);
        for (const Vector3f* v : {&hit.point, &hit.pushDirection, &hit.spinDirection}) {
            AppendHex(input, v->x);
            AppendHex(input, v->y);
            AppendHex(input, v->z);
        }
        for (const float v : {hit.pushStrength, hit.spinStrength, hit.lift}) AppendHex(input, v);
        for (int b = 0; b < 5; ++b) {
            dBodyID id = Ode(m, b);
            dMass mass;
            dBodyGetMass(id, &mass);
            AppendHex(input, mass.mass);
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) AppendHex(input, mass.I[4 * r + k]);
            const dReal* rot = dBodyGetRotation(id);
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) AppendHex(input, rot[4 * r + k]);
            for (const dReal* v :
                 {dBodyGetPosition(id), dBodyGetLinearVel(id), dBodyGetAngularVel(id)})
                for (int k = 0; k < 3; ++k) AppendHex(input, v[k]);
            AppendHex(input, c.spin[b]);
            EXPECT_EQ(m->bodies[b]->awake, 1);
        }
        input += ";";
    }
    const char* script = R"(
import sys
import numpy as np
for case in sys.argv[1].split(';')[:-1]:
    v = [float.fromhex(w) for w in case.split()]
    point, push, spin = np.array(v[0:3]), np.array(v[3:6]), np.array(v[6:9])
    push_strength, spin_strength, lift = v[9:12]
    bodies = [v[12 + 29 * b:12 + 29 * (b + 1)] for b in range(5)]
    total = sum(b[0] for b in bodies)
    for b in bodies:
        m, inertia, rot = b[0], np.array(b[1:10]).reshape(3, 3), np.array(b[10:19]).reshape(3, 3)
        pos, lin, ang, f = np.array(b[19:22]), np.array(b[22:25]), np.array(b[25:28]), b[28]
        share = m / total
        spun = -spin * spin_strength * f
        force = push * push_strength * share + np.array([0, lift * share, 0]) + spun
        torque = np.cross(point - pos, spun)
        want_lin = force / m
        want_ang = np.linalg.solve(rot @ inertia @ rot.T, torque)
        print(repr(float(np.abs(lin - want_lin).max())), repr(float(np.abs(ang - want_ang).max())))
)";
    bool ok = false;
    const std::string out = RunPython(script, {input}, &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    for (size_t k = 0; k < std::size(cases); ++k) {
        for (int b = 0; b < 5; ++b) {
            double linear = 1.0, angular = 1.0;
            lines >> linear >> angular;
            EXPECT_LT(linear, 1e-12) << "hit at " << cases[k].joint << ", body " << b;
            EXPECT_LT(angular, 1e-10) << "hit at " << cases[k].joint << ", body " << b;
        }
    }
}

// The rigid bodies' poses become the joints' with the centre offset taken
// off; the root follows the main body; the world asks through the host.
TEST_F(ModelBodiesTest, PosesReadBackIntoJointsAndRoot) {
    ModelInstance* m = Make("weights");
    m->SetPhysicsActive(true);
    ASSERT_NE(m->flags & kModelPhysicsActive, 0u);
    ASSERT_EQ(m->mainBody, m->bodies[0]);
    // At the pose the bodies sit at the joints' transforms of their centres.
    for (int b = 0; b < 2; ++b) {
        Vector3d centre = {m->bodies[b]->centreOffset.x, m->bodies[b]->centreOffset.y,
                           m->bodies[b]->centreOffset.z};
        m->evaluator->Joints()[m->bodies[b]->joint].TransformPointDouble(centre);
        EXPECT_LT(Distance(Get(dBodyGetPosition(Ode(m, b))), centre), 1e-6);
    }
    const Transform3d rootBefore = *m->RootTransform();
    Transform3d jointBefore = m->evaluator->Joints()[0];
    // Turn and move every body alike.
    Transform3d motion;
    motion.axes.SetAxisAngle(0.8, 0, 0, 1);
    motion.translation.Set(1.0, -2.0, 0.5);
    for (int b = 0; b < 2; ++b) {
        dBodyID id = Ode(m, b);
        Vector3d p = Get(dBodyGetPosition(id));
        motion.TransformPointDouble(p);
        dMatrix3 r;
        const dReal* old = dBodyGetRotation(id);
        for (int row = 0; row < 3; ++row)
            for (int k = 0; k < 3; ++k) {
                const Vector3d* axes[3] = {&motion.axes.axisX, &motion.axes.axisY,
                                           &motion.axes.axisZ};
                double sum = 0.0;
                for (int i = 0; i < 3; ++i) {
                    const Vector3d& a = *axes[i];
                    sum += (row == 0 ? a.x : row == 1 ? a.y : a.z) * old[4 * i + k];
                }
                r[4 * row + k] = sum;
            }
        dBodySetRotation(id, r);
        dBodySetPosition(id, p.x, p.y, p.z);
    }
    m->flags |= kModelBodiesUnsynced;
    m->flags &= ~kModelMoved;
    MotionWorldHost& host = ModelHost();
    EXPECT_EQ(host.BodyCount(m), 2);
    EXPECT_EQ(host.Body(m, 1), m->bodies[1]);
    EXPECT_EQ(host.Body(m, 2), nullptr);
    host.SyncFromPhysics(m);
    EXPECT_EQ(host.InstanceFlags(m) & kInstanceMoved, 0u);
    EXPECT_NE(m->flags & kModelMoved, 0u);
    motion.ApplyTo(jointBefore);
    Transform3d rootWant = rootBefore;
    motion.ApplyTo(rootWant);
    const auto same = [](const Transform3d& a, const Transform3d& b) {
        return Distance(a.translation, b.translation) < 1e-5 &&
               Distance(a.axes.axisX, b.axes.axisX) < 1e-5 &&
               Distance(a.axes.axisY, b.axes.axisY) < 1e-5 &&
               Distance(a.axes.axisZ, b.axes.axisZ) < 1e-5;
    };
    EXPECT_TRUE(same(m->evaluator->Joints()[0], jointBefore));
    EXPECT_TRUE(same(*m->RootTransform(), rootWant));
    // The part matrix takes the rest pose to the body's world pose.
    Transform3d world, part, rest = m->evaluator->RestTransform(1);
    world.FromFloat(m->bodies[1]->worldTransform);
    part.FromFloat(m->bodies[1]->partMatrix);
    part.ApplyTo(rest);
    EXPECT_TRUE(same(rest, world));
    EXPECT_TRUE(same(world, m->evaluator->Joints()[1]));
    // The skinning matrices follow the joints.
    for (int j = 0; j < 2; ++j) {
        Transform3d skin, want;
        skin.FromFloat(m->evaluator->SkinMatrices()[j]);
        want.SetInverse(m->evaluator->RestTransform(j));
        m->evaluator->Joints()[j].ApplyTo(want);
        EXPECT_TRUE(same(skin, want)) << "joint " << j;
    }

    // The bodies' clocks follow the model's time scale.
    scene_.physicsTimeScale = 0.5;
    m->UpdateTimeScale(0.0f);
    EXPECT_EQ(m->bodies[0]->odeBody->stepScale, 2.0f);
}

// The edge cases of links and bodies, one row each.
TEST_F(ModelBodiesTest, EdgeCases) {
    const auto velocities = [](const ModelInstance* m) {
        std::vector<Vector3d> out;
        for (int b = 0; b < m->bodies.count; ++b) {
            out.push_back(Get(dBodyGetLinearVel(Ode(m, b))));
            out.push_back(Get(dBodyGetAngularVel(Ode(m, b))));
        }
        return out;
    };
    const auto still = [&](const ModelInstance* m) {
        for (const Vector3d& v : velocities(m))
            if (!IsZero(v)) return false;
        return true;
    };
    const auto spun = [](const ModelInstance* m, int b) {
        return !IsZero(Get(dBodyGetAngularVel(Ode(m, b))));
    };
    struct Case {
        const char* label;
        std::function<bool(ModelInstance*)> holds;
    };
    const Case cases[] = {
        {"an inserted link keeps physics off, and an impulse too",
         [&](ModelInstance* m) {
             auto* link = new ObjectLink;
             m->InsertLink(0, link, false);
             m->SetPhysicsActive(true);
             const bool off = (m->flags & kModelPhysicsActive) == 0;
             m->ApplyImpulse(Hit(2));
             return off && (m->flags & kModelPhysicsActive) == 0 && still(m);
         }},
        {"a linked model keeps physics off, and an impulse too",
         [&](ModelInstance* m) {
             ModelInstance* other = Make("weights");
             m->linkedModels.Add({0, 1, other, 0});
             other->AddReference();
             m->SetPhysicsActive(true);
             m->ApplyImpulse(Hit(2));
             return (m->flags & kModelPhysicsActive) == 0 && still(m);
         }},
        {"a source only the model holds is gone at the next step",
         [&](ModelInstance* m) {
             m->NewLinkSource(1);
             const bool made = m->linkSources.count == 1;
             m->PurgeDetached();
             return made && m->linkSources.count == 0;
         }},
        {"switching physics off zeroes the velocities; on again starts at rest",
         [&](ModelInstance* m) {
             m->ApplyImpulse(Hit(2));
             const bool moving = !still(m);
             m->SetPhysicsActive(false);
             const bool stopped =
                 still(m) && m->bodies[2]->awake == 0 && m->bodies[2]->vertexCache.count == 0;
             m->SetPhysicsActive(true);
             return moving && stopped && still(m) && (m->flags & kModelPhysicsActive) != 0 &&
                    m->bodies[0]->vertexCache.count == m->bodies[0]->definition->motionCount;
         }},
        {"a hit on a joint without a body spins from the nearest ancestor's",
         [&](ModelInstance* m) {
             m->ApplyImpulse(Hit(5));
             return spun(m, 4) && spun(m, 3) && spun(m, 2) && !spun(m, 1) && !spun(m, 0);
         }},
        {"a hit with no body up its chain spins from the main body",
         [&](ModelInstance* m) {
             m->ApplyImpulse(Hit(6));
             return spun(m, 0) && spun(m, 1) && spun(m, 2) && !spun(m, 3) && !spun(m, 4);
         }},
        {"bodies three joints away are pushed and lifted, not spun",
         [&](ModelInstance* m) {
             m->ApplyImpulse(Hit(0));
             return !spun(m, 3) && !spun(m, 4) && !IsZero(Get(dBodyGetLinearVel(Ode(m, 4))));
         }},
    };
    for (const Case& c : cases) {
        ModelInstance* m = Make("chain");
        ASSERT_EQ(m->bodies.count, 5);
        EXPECT_TRUE(c.holds(m)) << c.label;
    }
}

// Shapes with a zero, negative or NaN mass, radius or edge, an unknown
// kind, a joint on one body, joints without an axis or second axis: all
// are left out, the joints reported once, and nothing reaches ODE that
// would end the process.
TEST_F(ModelBodiesTest, MisuseFixturesRunWithoutAnAbort) {
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    ModelInstance* m = Make("misfit");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->bodies.count, 3);
    EXPECT_EQ(Ode(m, 0), nullptr);
    ASSERT_NE(Ode(m, 1), nullptr);
    ASSERT_NE(Ode(m, 2), nullptr);
    dMass mass;
    dBodyGetMass(Ode(m, 1), &mass);
    EXPECT_EQ(mass.mass, 1.0);
    m->SetPhysicsActive(true);
    ASSERT_NE(m->flags & kModelPhysicsActive, 0u);
    ASSERT_NE(m->jointGroup, nullptr);
    EXPECT_EQ(m->jointGroup->count, 1);
    EXPECT_EQ(log.lines.size(), 3u) << log.Text();
    // The main body is chosen among the bodies with shapes, usable or not.
    EXPECT_EQ(m->mainBody, m->bodies[0]);
    m->ApplyImpulse(Hit(1));
    StepBodies(m, 1.0 / 60, 30);
    m->SyncFromPhysics();
    m->SetPhysicsActive(false);
    m->SetPhysicsActive(true);
    m->handler->SetTransform(Identity(), false);
    EXPECT_EQ(log.lines.size(), 3u) << log.Text();
    m->RemoveBodies();
    EXPECT_EQ(m->bodies.count, 0);
    EXPECT_EQ(m->jointGroup, nullptr);
}
