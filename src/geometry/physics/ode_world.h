// The one door to ODE. Nothing else includes ODE's headers: the motion world
// and the model code hold bodies and joints as the records below and call
// these checked wrappers.
//
// ODE ends the process on misuse (exit or abort even with silent handlers),
// so every wrapper checks its arguments first (no zero or non-finite step, no
// bad mass, no body joined to itself, no NaN) and refuses with false.
//
// ODE is used as packaged. What the motion world needs beyond its public API
// is built on top of it here:
// - StepIslandVelocities: a quick step over an explicit list of bodies and
//   joints that changes velocities only. Every body of the world stays
//   disabled in ODE except during its island's call, joints that leave the
//   island are disabled for the call (ODE would wake their far body),
//   auto-disable is off (its thresholds serve as the rest thresholds), the
//   world's gravity is 0, and positions and orientations are put back after
//   dWorldQuickStep. The force accumulator then holds the step's net force
//   (applied and constraint forces, m dv / h), which the rest test reads.
// - A per-body step scale s: after the stock step, (s - 1) h F / m joins the
//   linear velocity and (s - 1) h I^-1 tau the angular one, with the world
//   inertia taken from the body's mass and rotation.
// - A per-joint error-reduction factor: ball and fixed joints get factor x
//   the pass's ERP and the pass's CFM before each call (ODE copies the world
//   values into them when they are made); hinge and universal rows read the
//   world ERP, which the caller sets from the island's factor; contacts keep
//   factor 1 through their own soft ERP.
// Factors, tags, tick counters and rest thresholds live in these records,
// not in ODE.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"

struct dxWorld;
struct dxBody;
struct dxJoint;
struct dxJointGroup;

namespace geometry {

struct ModelBody;

// Joint kinds made through the wrappers.
enum class PhysicsJointKind : int32_t { kContact, kBall, kHinge, kUniversal, kFixed };

// Joint parameter numbers (ODE's values: stops of the first axis, then those
// of the second axis in the second group).
constexpr int32_t kJointLowStop = 0;
constexpr int32_t kJointHighStop = 1;
constexpr int32_t kJointLowStop2 = 256;
constexpr int32_t kJointHighStop2 = 257;

// Surface words of a contact (ODE 0.16 uses the same bit values).
constexpr uint32_t kSurfaceApprox1Tangents = 0x3000;  // friction pyramid on both tangents
constexpr uint32_t kSurfaceBounce = 0x004;
constexpr uint32_t kSurfaceSoftErp = 0x008;

struct PhysicsBody {
    dxBody* id = nullptr;
    ModelBody* owner = nullptr;
    // The stamp of the last island that took the body, or its index while an
    // island is stepped.
    int32_t tag = 0;
    // Ticks of the current update already stepped; -1 when done.
    int32_t tickCounter = 0;
    float stepScale = 1.0f;
    // Rest thresholds (ODE's auto-disable thresholds of the body).
    double restLinear = 0.0;
    double restAngular = 0.0;
    bool badReported = false;
    uint32_t stepMark = 0;
    // The world's list of its bodies.
    PhysicsBody* prev = nullptr;
    PhysicsBody* next = nullptr;
};

struct PhysicsJoint {
    dxJoint* id = nullptr;
    PhysicsJointKind kind = PhysicsJointKind::kContact;
    int32_t tag = 0;
    // Error-reduction factor; ramps towards 1 as the joint is stepped.
    float erpFactor = 1.0f;
    // For the island walk: the contact record that owns a contact joint.
    void* owner = nullptr;
    // Set to the island step's mark for the joints of the stepped island.
    uint32_t stepMark = 0;
};

// Joints made together and destroyed together (a model's body joints): an
// ODE joint group with the records of its joints. It stays safe to destroy
// after the world is gone, which only deactivates grouped joints.
struct PhysicsJointSet {
    dxJointGroup* group = nullptr;
    PhysicsJoint** joints = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};

struct ContactSurface {
    uint32_t mode = 0;
    double mu = 0.0;
    double mu2 = 0.0;
    double bounce = 0.0;
    double bounceVelocity = 0.0;
    double softErp = 0.0;
};

// A mass as ODE keeps it: total, centre and inertia about the centre (row
// major).
struct BodyMass {
    double mass = 0.0;
    Vector3d centre = {};
    double inertia[9] = {};
};

// dInitODE2 once, ODE's allocation on the engine's heaps, silent handlers,
// and the double-precision check; false when the library is not the
// double-precision build.
bool InitPhysicsLibrary();

class PhysicsWorld {
public:
    PhysicsWorld() = default;
    ~PhysicsWorld() { Destroy(); }
    PhysicsWorld(const PhysicsWorld&) = delete;
    PhysicsWorld& operator=(const PhysicsWorld&) = delete;

    bool Create();
    void Destroy();
    bool IsCreated() const { return world_ != nullptr; }

    bool SetErp(double erp);
    bool SetCfm(double cfm);
    bool SetIterations(int32_t count);
    double Erp() const;
    double Cfm() const;
    dxWorld* Id() const { return world_; }

    // A body at the origin with unit mass, disabled in ODE until an island
    // step takes it; null when no world or memory runs out. Bodies left at
    // Destroy lose their ODE body (id null) but stay their owners'.
    PhysicsBody* CreateBody(ModelBody* owner);
    void DestroyBody(PhysicsBody* body);

    // Joints of the subsystems above (ragdolls); group may be null.
    PhysicsJoint* CreateJoint(PhysicsJointKind kind, dxJointGroup* group);
    // A joint made in a group is freed with the group; others here.
    void DestroyJoint(PhysicsJoint* joint);
    // An empty set; null when no world or memory runs out.
    PhysicsJointSet* CreateJointSet();
    // A joint of the set (a ball, hinge, universal or fixed joint).
    PhysicsJoint* CreateSetJoint(PhysicsJointSet& set, PhysicsJointKind kind);
    dxJointGroup* CreateJointGroup();
    void DestroyJointGroup(dxJointGroup* group);
    void EmptyJointGroup(dxJointGroup* group);

    // A contact joint in the world's contact group, carrying the surface,
    // point, normal and depth; EmptyContacts frees every one.
    bool CreateContact(PhysicsJoint& record, const ContactSurface& surface, const Vector3d& point,
                       const Vector3d& normal, double depth);
    void EmptyContacts();

    // One velocity-only quick step of the island (see the header comment).
    // Bodies with a non-finite state are left out (logged once each) with
    // the joints that touch them. False, with nothing called, for a bad step
    // or an empty island.
    bool StepIslandVelocities(PhysicsBody* const* bodies, int32_t bodyCount,
                              PhysicsJoint* const* joints, int32_t jointCount, double step);

private:
    dxWorld* world_ = nullptr;
    dxJointGroup* contacts_ = nullptr;
    PhysicsBody* bodies_ = nullptr;
    // Scratch of the island step, reused: the saved states and the joints
    // disabled for the call.
    double* saved_ = nullptr;
    int32_t savedCapacity_ = 0;
    dxJoint** parked_ = nullptr;
    int32_t parkedCapacity_ = 0;
    uint32_t stepMark_ = 0;
};

// Body state. Setters refuse non-finite values.
bool SetBodyPosition(PhysicsBody& body, const Vector3d& p);
bool SetBodyQuaternion(PhysicsBody& body, const double q[4]);  // w, x, y, z
bool SetBodyLinearVelocity(PhysicsBody& body, const Vector3d& v);
bool SetBodyAngularVelocity(PhysicsBody& body, const Vector3d& w);
// Rotation rows as ODE keeps them (3 x 4, the fourth of each row unused);
// ODE keeps the nearest rotation. Refuses non-finite values.
bool SetBodyRotation(PhysicsBody& body, const double r[12]);
Vector3d BodyPosition(const PhysicsBody& body);
void BodyQuaternion(const PhysicsBody& body, double q[4]);
// Rotation rows as ODE keeps them (3 x 4, the fourth of each row unused).
void BodyRotation(const PhysicsBody& body, double r[12]);
Vector3d BodyLinearVelocity(const PhysicsBody& body);
Vector3d BodyAngularVelocity(const PhysicsBody& body);
Vector3d BodyForce(const PhysicsBody& body);
Vector3d BodyTorque(const PhysicsBody& body);
double BodyMassValue(const PhysicsBody& body);
void GetBodyMass(const PhysicsBody& body, BodyMass& mass);
bool AddBodyForce(PhysicsBody& body, const Vector3d& f);
bool AddBodyTorque(PhysicsBody& body, const Vector3d& t);
bool AddBodyForceAtPosition(PhysicsBody& body, const Vector3d& f, const Vector3d& p);
void ClearBodyForces(PhysicsBody& body);
// position += s v; q += s dq(w); q normalised; rotation from q. False for
// a non-finite s or a state that turns non-finite (left unchanged).
bool IntegrateBody(PhysicsBody& body, double s);
// World-frame inverse inertia times v.
Vector3d InverseInertiaTimes(const PhysicsBody& body, const Vector3d& v);

// Masses.
void MassZero(BodyMass& m);
bool MassSphereTotal(BodyMass& m, double total, double radius);
bool MassBoxTotal(BodyMass& m, double total, double lx, double ly, double lz);
bool MassRotate(BodyMass& m, const double r[12]);
bool MassTranslate(BodyMass& m, const Vector3d& d);
void MassAdd(BodyMass& m, const BodyMass& other);
// ODE wants a positive mass, a positive definite inertia and its centre at
// the body's origin.
bool IsValidBodyMass(const BodyMass& m);
bool SetBodyMass(PhysicsBody& body, const BodyMass& m);

// One body takes another's state: position, rotation, both velocities,
// ODE's enabled flag, its auto-disable settings (flag, thresholds, steps,
// time, sample count) and the record's rest thresholds, step scale and tick
// counter. ODE keeps its solver state private: its idle counters and
// velocity samples restart on the target. False (nothing changed) when
// either body has no ODE body, they are the same, or the source's state is
// not finite.
bool CopyBodyState(PhysicsBody& to, const PhysicsBody& from);

// Rest (auto-disable) thresholds, steps and time.
bool SetRestThresholds(PhysicsBody& body, double linear, double angular);
bool SetAutoDisableSteps(PhysicsBody& body, int32_t steps);
bool SetAutoDisableTime(PhysicsBody& body, double seconds);
// The time factor of a body scales its step (the motion world's step scale).
bool SetBodyTimeFactor(PhysicsBody& body, float factor);

// Frees the set's joints, their records and the set.
void DestroyJointSet(PhysicsJointSet* set);

// Joints. Attach refuses one body on both ends; null ends are the world.
bool AttachJoint(PhysicsJoint& joint, PhysicsBody* a, PhysicsBody* b);
void DetachJoint(PhysicsJoint& joint);
PhysicsBody* JointBody(const PhysicsJoint& joint, int32_t end);
bool SetJointAnchor(PhysicsJoint& joint, const Vector3d& p);
bool SetJointAxis(PhysicsJoint& joint, int32_t which, const Vector3d& axis);
bool SetJointParam(PhysicsJoint& joint, int32_t param, double value);
double JointParam(const PhysicsJoint& joint, int32_t param);
// The pass's ERP times the joint's factor, and the pass's CFM, for the
// joint kinds that keep their own (ball, fixed).
void ApplyJointErp(PhysicsJoint& joint, double passErp, double passCfm);
// The joints attached to a body, in ODE's order.
int32_t BodyJointCount(const PhysicsBody& body);
PhysicsJoint* BodyJoint(const PhysicsBody& body, int32_t index);

// {force, torque} gathered and applied at once as an impulse.
struct ImpulseAccumulator {
    Vector3d force = {};
    Vector3d torque = {};

    void Zero() {
        force = {};
        torque = {};
    }
    void AddForce(const Vector3d& f);
    // Adds (point - position) x f to the torque too.
    void AddForceAtPoint(const Vector3d& f, const Vector3d& point, const Vector3d& position);
    // v += force / m, w += I^-1 torque (world frame).
    bool Apply(PhysicsBody& body) const;
};

}  // namespace geometry
