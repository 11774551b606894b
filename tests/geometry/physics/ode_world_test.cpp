// The ODE wrappers: the guards that keep bad input away from ODE, and the
// three solver extensions checked against stock ODE on a twin world.
#include <gtest/gtest.h>
#include <ode/ode.h>

#include <cmath>
#include <limits>

#include "geometry/physics/ode_world.h"

using namespace geometry;

namespace {

// NaN compares false with everything, itself included, so a guard written as x <= 0 would let it
// through. The tests below feed it in to show that the guards catch it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Start state of one box, read by both SetUpOurs and SetUpTwin so that the two worlds begin from
// the same numbers. Force and torque are the loads of a single step, and size holds full side
// lengths, not half extents.
struct BodySetup {
    Vector3d position;
    Vector3d velocity;
    Vector3d spin;
    Vector3d force;
    Vector3d torque;
    double mass;
    Vector3d size;
};

// Two boxes joined by a ball joint, the first also resting on a contact
// with the static world.
const BodySetup kIsland[2] = {
    {{0.0, 0.5, 0.0},
     {0.3, -1.0, 0.2},
     {0.4, 0.1, -0.7},
     {0.0, -9.81, 0.0},
     {0.2, 0.0, 0.1},
     2.0,
     {1.0, 0.5, 0.8}},
    {{0.9, 0.7, 0.1},
     {-0.2, 0.5, 0.0},
     {0.0, 1.2, 0.3},
     {1.0, -19.62, 0.5},
     {0.0, -0.3, 0.0},
     4.0,
     {0.6, 0.6, 1.4}},
};
// Midway between the two start positions: x is (0.0 + 0.9) / 2 = 0.45 and y is (0.5 + 0.7) / 2 =
// 0.6.
const Vector3d kBallAnchor = {0.45, 0.6, 0.05};

// Fills bodies with the island through our own setters, in the same order of calls as SetUpTwin. A
// failed ASSERT leaves this function only; the caller carries on, possibly with a null entry in
// bodies.
void SetUpOurs(PhysicsWorld& world, PhysicsBody* (&bodies)[2]) {
    for (int i = 0; i < 2; ++i) {
        const BodySetup& s = kIsland[i];
        bodies[i] = world.CreateBody(nullptr);
        BodyMass m;
        ASSERT_TRUE(MassBoxTotal(m, s.mass, s.size.x, s.size.y, s.size.z));
        ASSERT_TRUE(SetBodyMass(*bodies[i], m));
        // Scalar part first, the order ODE uses. Body 0 gets the identity and body 1 a turn of 0.6
        // about x, because a quaternion holds half the angle. The tilt makes the world inertia of
        // body 1 differ from its body inertia.
        const double q[4] = {std::cos(0.3 * i), std::sin(0.3 * i), 0.0, 0.0};
        ASSERT_TRUE(SetBodyQuaternion(*bodies[i], q));
        ASSERT_TRUE(SetBodyPosition(*bodies[i], s.position));
        ASSERT_TRUE(SetBodyLinearVelocity(*bodies[i], s.velocity));
        ASSERT_TRUE(SetBodyAngularVelocity(*bodies[i], s.spin));
        ASSERT_TRUE(AddBodyForce(*bodies[i], s.force));
        ASSERT_TRUE(AddBodyTorque(*bodies[i], s.torque));
    }
}

// The same island built with plain ODE calls. A change to a setter here or in SetUpOurs has to be
// made in both, or the comparison at 1e-12 no longer compares like with like.
void SetUpTwin(dWorldID world, dBodyID (&bodies)[2]) {
    for (int i = 0; i < 2; ++i) {
        const BodySetup& s = kIsland[i];
        bodies[i] = dBodyCreate(world);
        dMass m;
        dMassSetBoxTotal(&m, s.mass, s.size.x, s.size.y, s.size.z);
        dBodySetMass(bodies[i], &m);
        const dQuaternion q = {std::cos(0.3 * i), std::sin(0.3 * i), 0.0, 0.0};
        dBodySetQuaternion(bodies[i], q);
        dBodySetPosition(bodies[i], s.position.x, s.position.y, s.position.z);
        dBodySetLinearVel(bodies[i], s.velocity.x, s.velocity.y, s.velocity.z);
        dBodySetAngularVel(bodies[i], s.spin.x, s.spin.y, s.spin.z);
        dBodyAddForce(bodies[i], s.force.x, s.force.y, s.force.z);
        dBodyAddTorque(bodies[i], s.torque.x, s.torque.y, s.torque.z);
    }
}

// Must stay equal to the dContact surface written out in IslandStepMatchesStockQuickStep, where
// the bounce of 0 comes from the empty initialiser.
ContactSurface SolveSurface() {
    ContactSurface s;
    s.mode = kSurfaceApprox1Tangents | kSurfaceBounce;
    s.mu = 3.0;
    s.bounce = 0.0;
    s.bounceVelocity = 0.5;
    return s;
}

// Reads the first three elements of an ODE vector; b points into the body's own storage, so it has
// to be used before the world is destroyed.
void ExpectNear(const Vector3d& a, const dReal* b, double tolerance) {
    EXPECT_NEAR(a.x, b[0], tolerance);
    EXPECT_NEAR(a.y, b[1], tolerance);
    EXPECT_NEAR(a.z, b[2], tolerance);
}

// The island of kIsland in our world, plus an outside body hinged to the
// second one; the step's velocities and the outside body after it.
struct OurIsland {
    PhysicsWorld world;
    PhysicsBody* bodies[2] = {};
    PhysicsBody* outside = nullptr;
    PhysicsJoint* ball = nullptr;
    PhysicsJoint* hinge = nullptr;
    // Held by value and filled in by CreateContact, unlike the two joints that the world hands out
    // as pointers. Being declared after world, it is destroyed before it.
    PhysicsJoint contact;

    // ERP and CFM are set before the joints are made, because a joint copies the ERP at its
    // creation. The hinge and the outside body belong to the world but are not passed to the
    // solver by Step.
    void Build(double erp, double cfm) {
        ASSERT_TRUE(world.Create());
        ASSERT_TRUE(world.SetErp(erp));
        ASSERT_TRUE(world.SetCfm(cfm));
        ASSERT_TRUE(world.SetIterations(20));
        SetUpOurs(world, bodies);
        outside = world.CreateBody(nullptr);
        ASSERT_TRUE(SetBodyPosition(*outside, {2.0, 2.0, 0.0}));
        ASSERT_TRUE(SetBodyLinearVelocity(*outside, {0.0, -3.0, 0.0}));
        ball = world.CreateJoint(PhysicsJointKind::kBall, nullptr);
        ASSERT_TRUE(AttachJoint(*ball, bodies[0], bodies[1]));
        ASSERT_TRUE(SetJointAnchor(*ball, kBallAnchor));
        hinge = world.CreateJoint(PhysicsJointKind::kHinge, nullptr);
        ASSERT_TRUE(AttachJoint(*hinge, bodies[1], outside));
        ASSERT_TRUE(SetJointAnchor(*hinge, {1.5, 1.5, 0.0}));
        ASSERT_TRUE(SetJointAxis(*hinge, 1, {0.0, 0.0, 1.0}));
        // The contact is given by hand, not found by collision: point at the origin, normal
        // straight up, depth 0.02. With an ERP of 0.2 and a step of 1/64 it asks for a separation
        // speed of 0.2 * 64 * 0.02 = 0.256; with an ERP of 0 it asks for none.
        ASSERT_TRUE(
            world.CreateContact(contact, SolveSurface(), {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 0.02));
        ASSERT_TRUE(AttachJoint(contact, bodies[0], nullptr));
    }
    // Steps the two island bodies with the ball and the contact, leaving the hinge out although it
    // is attached to bodies[1].
    bool Step(double h) {
        PhysicsJoint* joints[2] = {ball, &contact};
        // QuickStep shuffles its constraint rows with ODE's global random generator, and after a
        // limited number of iterations the result depends on that order. A fixed seed makes two
        // runs comparable.
        dRandSetSeed(7);
        return world.StepIslandVelocities(bodies, 2, joints, 2, h);
    }
};

}  // namespace

// Runs the same island through our step and through stock ODE, once without position correction
// (ERP 0) and once with it. The twin has neither the outside body nor the hinge, so an influence
// from them would show up as a difference. No gravity is set in the twin; the loads come from
// kIsland alone.
TEST(OdeWorldTest, IslandStepMatchesStockQuickStep) {
    constexpr double kStep = 1.0 / 64.0;
    for (const double erp : {0.0, 0.2}) {
        SCOPED_TRACE(erp);
        OurIsland ours;
        ours.Build(erp, 1e-5);
        ASSERT_TRUE(ours.Step(kStep));

        dWorldID twin = dWorldCreate();
        dWorldSetERP(twin, erp);
        dWorldSetCFM(twin, 1e-5);
        dWorldSetQuickStepNumIterations(twin, 20);
        dBodyID bodies[2];
        SetUpTwin(twin, bodies);
        dJointID ball = dJointCreateBall(twin, nullptr);
        dJointAttach(ball, bodies[0], bodies[1]);
        dJointSetBallAnchor(ball, kBallAnchor.x, kBallAnchor.y, kBallAnchor.z);
        dContact c = {};
        c.surface.mode = dContactApprox1_1 | dContactApprox1_2 | dContactBounce;
        c.surface.mu = 3.0;
        c.surface.bounce_vel = 0.5;
        c.geom.normal[1] = 1.0;
        c.geom.depth = 0.02;
        // The contact belongs to no joint group, so it lives until dWorldDestroy. Its null second
        // body stands for the static world.
        dJointAttach(dJointCreateContact(twin, nullptr, &c), bodies[0], nullptr);
        // Our step has already drawn numbers from the same generator, so the seed is set again to
        // give the twin the same shuffles.
        dRandSetSeed(7);
        dWorldQuickStep(twin, kStep);

        for (int i = 0; i < 2; ++i) {
            ExpectNear(BodyLinearVelocity(*ours.bodies[i]), dBodyGetLinearVel(bodies[i]), 1e-12);
            ExpectNear(BodyAngularVelocity(*ours.bodies[i]), dBodyGetAngularVel(bodies[i]), 1e-12);
            // Velocities only: the positions stay, and the force left for the
            // rest test is the step's net force.
            const Vector3d p = BodyPosition(*ours.bodies[i]);
            EXPECT_EQ(p.x, kIsland[i].position.x);
            EXPECT_EQ(p.y, kIsland[i].position.y);
            const double dv = dBodyGetLinearVel(bodies[i])[1] - kIsland[i].velocity.y;
            // Mass times velocity change over the step, which includes what the joints did. For a
            // free body 0 the change would be -9.81 / 2 / 64 = -0.0766, and 2 * -0.0766 * 64 gives
            // back -9.81.
            EXPECT_NEAR(BodyForce(*ours.bodies[i]).y, kIsland[i].mass * dv / kStep, 1e-9);
        }
        // The outside body was not woken through the hinge.
        EXPECT_EQ(BodyLinearVelocity(*ours.outside).y, -3.0);
        EXPECT_EQ(BodyPosition(*ours.outside).y, 2.0);
        dWorldDestroy(twin);
    }
}

// Two identical islands take the same step, one with a time factor of 0.5 on its bodies. The
// difference must be the missing half of the applied load alone, with no share from the joints:
// the constraints are solved as for the full step.
TEST(OdeWorldTest, StepScaleShiftsVelocitiesByTheUnsteppedForce) {
    constexpr double kStep = 0.01;
    OurIsland plain, scaled;
    plain.Build(0.0, 1e-5);
    scaled.Build(0.0, 1e-5);
    for (PhysicsBody* b : scaled.bodies) ASSERT_TRUE(SetBodyTimeFactor(*b, 0.5f));
    ASSERT_TRUE(plain.Step(kStep));
    ASSERT_TRUE(scaled.Step(kStep));
    for (int i = 0; i < 2; ++i) {
        const Vector3d v0 = BodyLinearVelocity(*plain.bodies[i]);
        const Vector3d v1 = BodyLinearVelocity(*scaled.bodies[i]);
        const Vector3d f = kIsland[i].force;
        // Factor minus one, times step, over mass. For body 0 this is -0.5 * 0.01 / 2 = -0.0025,
        // so its force of -9.81 along y leaves it 0.0245 faster upwards than the plain body.
        const double k = -0.5 * kStep / kIsland[i].mass;
        EXPECT_NEAR(v1.x, v0.x + k * f.x, 1e-12);
        EXPECT_NEAR(v1.y, v0.y + k * f.y, 1e-12);
        EXPECT_NEAR(v1.z, v0.z + k * f.z, 1e-12);
        const Vector3d w0 = BodyAngularVelocity(*plain.bodies[i]);
        const Vector3d w1 = BodyAngularVelocity(*scaled.bodies[i]);
        // The torque counterpart of force over mass. It goes through the inverse inertia because
        // the boxes have three different moments, so the change in spin need not be parallel to
        // the torque.
        const Vector3d dw = InverseInertiaTimes(*plain.bodies[i], kIsland[i].torque);
        EXPECT_NEAR(w1.x, w0.x - 0.5 * kStep * dw.x, 1e-12);
        EXPECT_NEAR(w1.y, w0.y - 0.5 * kStep * dw.y, 1e-12);
        EXPECT_NEAR(w1.z, w0.z - 0.5 * kStep * dw.z, 1e-12);
    }
}

TEST(OdeWorldTest, BallJointCorrectionScalesWithItsFactor) {
    // A ball joint pulled apart, no other motion: one correction step's
    // relative velocity closes factor x ERP of the gap.
    const auto gapSpeed = [](float factor) {
        // EXPECT is used in this lambda because ASSERT needs a function that returns void.
        PhysicsWorld world;
        EXPECT_TRUE(world.Create());
        world.SetErp(0.7);  // what the joint copies when it is made
        PhysicsBody* a = world.CreateBody(nullptr);
        PhysicsBody* b = world.CreateBody(nullptr);
        BodyMass m;
        MassSphereTotal(m, 1.0, 0.5);
        SetBodyMass(*a, m);
        SetBodyMass(*b, m);
        SetBodyPosition(*a, {0.0, 0.0, 0.0});
        SetBodyPosition(*b, {1.0, 0.0, 0.0});
        PhysicsJoint* ball = world.CreateJoint(PhysicsJointKind::kBall, nullptr);
        AttachJoint(*ball, a, b);
        SetJointAnchor(*ball, {0.5, 0.0, 0.0});
        // The anchor was fixed while both halves met at x = 0.5. Moving b by 0.2 carries its half
        // to 0.7 and opens a gap of 0.2 along the line of centres, so the correction causes no
        // spin.
        SetBodyPosition(*b, {1.2, 0.0, 0.0});
        ball->erpFactor = factor;
        world.SetErp(0.2);
        world.SetCfm(0.0);
        // The three ERP values in play differ on purpose. Over a step of 1.0 the gap of 0.2 closes
        // at 0.2 for an ERP of 1.0, but at 0.14 for the copied 0.7 and 0.04 for the world's 0.2,
        // so the check on full tells which one was used.
        ApplyJointErp(*ball, 1.0, 0.0);
        PhysicsBody* bodies[2] = {a, b};
        PhysicsJoint* joints[1] = {ball};
        EXPECT_TRUE(world.StepIslandVelocities(bodies, 2, joints, 1, 1.0));
        // Positive when the bodies approach each other, since a lies on the low side of x.
        return BodyLinearVelocity(*a).x - BodyLinearVelocity(*b).x;
    };
    const double full = gapSpeed(1.0f);
    // The solver is iterative, hence the loose tolerance here. The two scaled runs are measured
    // against full itself, so the shared error drops out and they can be held to 1e-6.
    EXPECT_NEAR(full, 0.2, 1e-3);
    EXPECT_NEAR(gapSpeed(0.25f), 0.25 * full, 1e-6);
    EXPECT_NEAR(gapSpeed(0.5f), 0.5 * full, 1e-6);
}

// Each call gets one bad value among good ones, so a refusal can be put down to that value. The
// guards must answer false here because ODE itself checks such input with assertions at best.
TEST(OdeWorldTest, BadInputStopsAtTheGuards) {
    PhysicsWorld world;
    ASSERT_TRUE(world.Create());
    PhysicsBody* body = world.CreateBody(nullptr);
    PhysicsBody* other = world.CreateBody(nullptr);
    PhysicsBody* bodies[1] = {body};

    BodyMass zero;
    MassZero(zero);
    BodyMass nanMass;
    MassSphereTotal(nanMass, 1.0, 1.0);
    nanMass.inertia[4] = kNaN;
    BodyMass flat;
    MassSphereTotal(flat, 1.0, 1.0);
    flat.inertia[8] = -1.0;
    // ODE expects the centre of mass at the body's origin, so a mass with an offset centre is
    // refused even though its mass and inertia are sound.
    BodyMass offCentre;
    MassSphereTotal(offCentre, 1.0, 1.0);
    offCentre.centre.x = 0.5;
    for (const BodyMass* m : {&zero, &nanMass, &flat, &offCentre})
        EXPECT_FALSE(SetBodyMass(*body, *m));
    BodyMass box;
    EXPECT_FALSE(MassBoxTotal(box, 0.0, 1, 1, 1));
    EXPECT_FALSE(MassBoxTotal(box, 1.0, 1, 0, 1));
    EXPECT_FALSE(MassSphereTotal(box, kNaN, 1.0));

    // Infinity is in the list because it passes a plain h > 0 test.
    for (const double h : {0.0, -0.01, kNaN, std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(world.StepIslandVelocities(bodies, 1, nullptr, 0, h));
    EXPECT_FALSE(world.StepIslandVelocities(bodies, 0, nullptr, 0, 0.01));

    EXPECT_FALSE(SetBodyPosition(*body, {kNaN, 0, 0}));
    EXPECT_FALSE(SetBodyLinearVelocity(*body, {0, kNaN, 0}));
    // A quaternion of length zero cannot be normalised to a rotation.
    const double zeroQ[4] = {0, 0, 0, 0};
    EXPECT_FALSE(SetBodyQuaternion(*body, zeroQ));
    EXPECT_FALSE(AddBodyForce(*body, {0, 0, kNaN}));
    EXPECT_FALSE(SetRestThresholds(*body, -1.0, 0.1));
    EXPECT_FALSE(world.SetIterations(0));
    EXPECT_FALSE(world.SetErp(kNaN));

    PhysicsJoint* hinge = world.CreateJoint(PhysicsJointKind::kHinge, nullptr);
    // A joint needs two different bodies. The next line attaches the same hinge properly, which
    // shows that a refused attach leaves it usable.
    EXPECT_FALSE(AttachJoint(*hinge, body, body));
    EXPECT_TRUE(AttachJoint(*hinge, body, other));
    EXPECT_FALSE(SetJointAxis(*hinge, 1, {0, 0, 0}));
    // A hinge has a single axis, so a stop for a second one is refused while the first is accepted
    // and reads back exactly.
    EXPECT_FALSE(SetJointParam(*hinge, kJointLowStop2, 0.0));
    EXPECT_TRUE(SetJointParam(*hinge, kJointLowStop, -0.5));
    EXPECT_EQ(JointParam(*hinge, kJointLowStop), -0.5);
}

TEST(OdeWorldTest, BodyWithBrokenStateIsLeftOut) {
    PhysicsWorld world;
    ASSERT_TRUE(world.Create());
    PhysicsBody* good = world.CreateBody(nullptr);
    PhysicsBody* bad = world.CreateBody(nullptr);
    ASSERT_TRUE(AddBodyForce(*good, {0.0, -1.0, 0.0}));
    // A broken state reached past the setters (as from a bad impulse).
    dBodySetLinearVel(bad->id, kNaN, 0.0, 0.0);
    PhysicsJoint* ball = world.CreateJoint(PhysicsJointKind::kBall, nullptr);
    ASSERT_TRUE(AttachJoint(*ball, good, bad));
    PhysicsBody* bodies[2] = {good, bad};
    PhysicsJoint* joints[1] = {ball};
    ASSERT_TRUE(world.StepIslandVelocities(bodies, 2, joints, 1, 0.5));
    // A new ODE body has mass 1, so a force of -1 over 0.5 gives -0.5. The exact value shows that
    // the ball joint was left out with the bad body; solving it would have carried the NaN into
    // good.
    EXPECT_NEAR(BodyLinearVelocity(*good).y, -0.5, 1e-12);
    EXPECT_TRUE(bad->badReported);
    EXPECT_TRUE(std::isnan(BodyLinearVelocity(*bad).x));
    // With its one body left out the island is empty, and the step reports failure as it does for
    // a count of 0.
    PhysicsBody* onlyBad[1] = {bad};
    EXPECT_FALSE(world.StepIslandVelocities(onlyBad, 1, nullptr, 0, 0.5));
}

TEST(OdeWorldTest, ImpulseMovesBothVelocities) {
    PhysicsWorld world;
    ASSERT_TRUE(world.Create());
    PhysicsBody* body = world.CreateBody(nullptr);
    BodyMass m;
    ASSERT_TRUE(MassBoxTotal(m, 2.0, 1.0, 2.0, 3.0));
    ASSERT_TRUE(SetBodyMass(*body, m));
    ImpulseAccumulator impulse;
    impulse.Zero();
    impulse.AddForceAtPoint({0.0, 4.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0});
    ASSERT_TRUE(impulse.Apply(*body));
    // The accumulated force acts as an impulse, with no time step in it: 4 / 2 = 2.
    EXPECT_DOUBLE_EQ(BodyLinearVelocity(*body).y, 2.0);
    // Torque (0, 0, 4) about z, inertia m (lx^2 + ly^2) / 12 = 5/6.
    EXPECT_NEAR(BodyAngularVelocity(*body).z, 4.0 / (2.0 * (1.0 + 4.0) / 12.0), 1e-12);
}
