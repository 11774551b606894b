/*
 * Wraps ODE so that the rest of the program handles bodies, joints and masses through its own
 * records. Each record holds an ODE id, and ODE's user data points back at the record, so either
 * side leads to the other. Bodies stay disabled except inside StepIslandVelocities, which enables
 * the listed ones, runs one quick step, puts their poses back and keeps only the new velocities;
 * IntegrateBody moves a body afterwards. PhysicsWorld::Create has to succeed before a body or
 * joint can be made, and it starts the library through InitPhysicsLibrary. The setters test their
 * input before they touch ODE and answer false when they refuse it.
 */
#include "geometry/physics/ode_world.h"

#include <ode/ode.h>

#include <cmath>
#include <cstring>
#include <new>

#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"

namespace geometry {

// Poses, forces and velocities are copied between dReal and double arrays with memcpy, which is
// right only while both have the same size.
static_assert(sizeof(dReal) == sizeof(double), "the motion world needs ODE in double precision");

namespace {

bool Finite(double v) {
    return std::isfinite(v);
}
bool Finite(const Vector3d& v) {
    return Finite(v.x) && Finite(v.y) && Finite(v.z);
}
// Goes through padding values too: the 12 values of an ODE 3x3 matrix include the unused fourth
// column of each row.
bool FiniteN(const dReal* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!Finite(v[i])) return false;
    return true;
}

Vector3d FromOde(const dReal* v) {
    return {v[0], v[1], v[2]};
}

// A request for zero bytes is raised to one, so MemResize is never asked for an empty block.
void* OdeAlloc(dsizeint size) {
    return MemResize(nullptr, size == 0 ? 1 : size);
}
// Follows the realloc convention: a null block means a new one, and size 0 frees the block and
// returns null.
void* OdeRealloc(void* p, dsizeint, dsizeint size) {
    if (p == nullptr) return OdeAlloc(size);
    if (size == 0) {
        MemFree(p);
        return nullptr;
    }
    return MemResize(p, size);
}
void OdeFree(void* p, dsizeint) {
    MemFree(p);
}
// Drops the text ODE would print. It repairs nothing, so bad values have to be stopped by the
// checks ahead of the ODE calls.
void OdeSilent(int, const char*, va_list) {}

// Finite values are required first, since a NaN would slip through plain comparisons; dMassCheck
// then demands a positive definite inertia.
bool ValidMass(const dMass& m) {
    if (!Finite(m.mass) || m.mass <= 0.0) return false;
    if (!FiniteN(m.c, 3) || !FiniteN(m.I, 12)) return false;
    return dMassCheck(&m) != 0;
}

// ODE keeps 3x3 matrices in rows of four, BodyMass in rows of three: row 1, column 2 is element 5
// here and element 6 there. dMassSetZero also clears the padding column, which ValidMass tests
// along with the rest.
void ToOde(const BodyMass& in, dMass& out) {
    dMassSetZero(&out);
    out.mass = in.mass;
    out.c[0] = in.centre.x;
    out.c[1] = in.centre.y;
    out.c[2] = in.centre.z;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out.I[4 * r + c] = in.inertia[3 * r + c];
}
void FromOde(const dMass& in, BodyMass& out) {
    out.mass = in.mass;
    out.centre = {in.c[0], in.c[1], in.c[2]};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out.inertia[3 * r + c] = in.I[4 * r + c];
}

// The world inverse inertia of body b applied to v: R I^-1 R^T v.
Vector3d WorldInverseInertiaTimes(dBodyID b, const Vector3d& v) {
    // ODE stores the inertia in the body's own frame, so v is turned into that frame, multiplied
    // by the inverse and turned back.
    dMass m;
    dBodyGetMass(b, &m);
    const dReal* r = dBodyGetRotation(b);
    // Local = R^T v.
    const double l[3] = {r[0] * v.x + r[4] * v.y + r[8] * v.z, r[1] * v.x + r[5] * v.y + r[9] * v.z,
                         r[2] * v.x + r[6] * v.y + r[10] * v.z};
    const double* I = m.I;
    const double a = I[0], b1 = I[1], c = I[2], d = I[4], e = I[5], f = I[6], g = I[8], h = I[9],
                 k = I[10];
    // The inverse is the adjugate over the determinant: a diagonal of 2, 4, 5 gives det 40 and a
    // first element of 20 / 40 = 0.5. The negated test also catches NaN; a matrix without a usable
    // inverse yields the zero vector, so the torque then adds no spin.
    const double det = a * (e * k - f * h) - b1 * (d * k - f * g) + c * (d * h - e * g);
    if (!(det > 0.0) || !Finite(det)) return {};
    const double inv[9] = {(e * k - f * h) / det, (c * h - b1 * k) / det, (b1 * f - c * e) / det,
                           (f * g - d * k) / det, (a * k - c * g) / det,  (c * d - a * f) / det,
                           (d * h - e * g) / det, (b1 * g - a * h) / det, (a * e - b1 * d) / det};
    const double s[3] = {inv[0] * l[0] + inv[1] * l[1] + inv[2] * l[2],
                         inv[3] * l[0] + inv[4] * l[1] + inv[5] * l[2],
                         inv[6] * l[0] + inv[7] * l[1] + inv[8] * l[2]};
    return {r[0] * s[0] + r[1] * s[1] + r[2] * s[2], r[4] * s[0] + r[5] * s[1] + r[6] * s[2],
            r[8] * s[0] + r[9] * s[1] + r[10] * s[2]};
}

// The rotation matrix is not tested, because ODE keeps it in step with the quaternion.
bool BodyStateFinite(dBodyID b) {
    return FiniteN(dBodyGetPosition(b), 3) && FiniteN(dBodyGetQuaternion(b), 4) &&
           FiniteN(dBodyGetLinearVel(b), 3) && FiniteN(dBodyGetAngularVel(b), 3) &&
           FiniteN(dBodyGetForce(b), 3) && FiniteN(dBodyGetTorque(b), 3);
}

// Makes room for need elements and leaves half as much again free: a need of 100 gives 166. On
// failure the pointer and the capacity stay as they were.
template <class T>
bool Reserve(T*& block, int32_t& capacity, int64_t need) {
    if (need <= capacity) return true;
    // With this limit, one and a half times the need plus 16 still fits the int32_t capacity.
    if (need > (int64_t(1) << 28)) return false;
    const int64_t n = need + need / 2 + 16;
    void* p = MemResize(block, size_t(n) * sizeof(T));
    if (p == nullptr) return false;
    block = static_cast<T*>(p);
    capacity = int32_t(n);
    return true;
}

// Values saved per body around the stock step.
constexpr int kSavedPerBody = 3 + 4 + 3 + 3 + 3;

}  // namespace

// Starts ODE once per process. The outcome is kept, so after a refusal later calls return false at
// once, without another try or log line.
bool InitPhysicsLibrary() {
    static int state = 0;  // 0 not yet, 1 ready, -1 refused
    if (state != 0) return state > 0;
    // The handlers go in before dInitODE2, so that no block is allocated by one allocator and
    // freed by another.
    dSetAllocHandler(&OdeAlloc);
    dSetReallocHandler(&OdeRealloc);
    dSetFreeHandler(&OdeFree);
    dSetErrorHandler(&OdeSilent);
    dSetDebugHandler(&OdeSilent);
    dSetMessageHandler(&OdeSilent);
    if (dInitODE2(0) == 0) {
        state = -1;
        LogLine(kLogError, "InitPhysicsLibrary: ODE did not start");
        return false;
    }
    // The assertion at the top checks the headers this code is compiled with; this asks the linked
    // library itself, which may have been built differently.
    if (dCheckConfiguration("ODE_double_precision") == 0) {
        state = -1;
        LogLine(kLogError, "InitPhysicsLibrary: ODE is not the double-precision build");
        return false;
    }
    // This covers only the thread that makes the first call, which fits a world used from the main
    // thread alone.
    dAllocateODEDataForThread(dAllocateMaskAll);
    state = 1;
    return true;
}

bool PhysicsWorld::Create() {
    if (world_ != nullptr) return true;
    if (!InitPhysicsLibrary()) return false;
    world_ = dWorldCreate();
    if (world_ == nullptr) return false;
    // With no gravity in ODE, a body's force accumulator holds its whole outside force. The
    // stepScale correction in StepIslandVelocities works from that accumulator and would miss
    // gravity added by the solver.
    dWorldSetGravity(world_, 0, 0, 0);
    // Being enabled marks a body as part of the running step. If ODE put a body to sleep by
    // itself, the step would skip restoring it.
    dWorldSetAutoDisableFlag(world_, 0);
    contacts_ = dJointGroupCreate(0);
    return contacts_ != nullptr;
}

// The contact group goes before the world its joints belong to. The scratch blocks are released
// with their capacities set to zero, so a later Create starts with fresh ones.
void PhysicsWorld::Destroy() {
    if (contacts_ != nullptr) {
        dJointGroupDestroy(contacts_);
        contacts_ = nullptr;
    }
    if (world_ != nullptr) {
        // The remaining bodies' records go with the world.
        for (PhysicsBody* b = bodies_; b != nullptr;) {
            PhysicsBody* next = b->next;
            // The record itself is not freed here. The null id tells a later DestroyBody that the
            // ODE body and the list are gone and only the record's memory is left to release.
            b->id = nullptr;
            b->prev = b->next = nullptr;
            b = next;
        }
        bodies_ = nullptr;
        dWorldDestroy(world_);
        world_ = nullptr;
    }
    MemFree(saved_);
    saved_ = nullptr;
    savedCapacity_ = 0;
    MemFree(parked_);
    parked_ = nullptr;
    parkedCapacity_ = 0;
}

// This and the two setters below leave the world's value as it was when they refuse. ERP is the
// share of a joint's error corrected per step, hence the range 0 to 1.
bool PhysicsWorld::SetErp(double erp) {
    if (world_ == nullptr || !Finite(erp) || erp < 0.0 || erp > 1.0) return false;
    dWorldSetERP(world_, erp);
    return true;
}

bool PhysicsWorld::SetCfm(double cfm) {
    if (world_ == nullptr || !Finite(cfm) || cfm < 0.0) return false;
    dWorldSetCFM(world_, cfm);
    return true;
}

bool PhysicsWorld::SetIterations(int32_t count) {
    if (world_ == nullptr || count < 1) return false;
    dWorldSetQuickStepNumIterations(world_, count);
    return true;
}

double PhysicsWorld::Erp() const {
    return world_ != nullptr ? dWorldGetERP(world_) : 0.0;
}
double PhysicsWorld::Cfm() const {
    return world_ != nullptr ? dWorldGetCFM(world_) : 0.0;
}

// The record is built inside a MemResize block, so it must be released through DestroyBody and not
// with delete. Until SetBodyMass is called the body has ODE's default mass.
PhysicsBody* PhysicsWorld::CreateBody(ModelBody* owner) {
    if (world_ == nullptr) return nullptr;
    void* block = MemResize(nullptr, sizeof(PhysicsBody));
    if (block == nullptr) return nullptr;
    auto* record = new (block) PhysicsBody;
    record->owner = owner;
    record->id = dBodyCreate(world_);
    dBodySetData(record->id, record);
    dBodySetAutoDisableFlag(record->id, 0);
    // ODE creates bodies enabled. Left that way, this one would move in the next quick step,
    // whichever island that step was meant for.
    dBodyDisable(record->id);
    record->next = bodies_;
    if (bodies_ != nullptr) bodies_->prev = record;
    bodies_ = record;
    return record;
}

// ODE detaches the body's joints but does not destroy them, so their records stay valid and
// JointBody gives null for that end.
void PhysicsWorld::DestroyBody(PhysicsBody* body) {
    if (body == nullptr) return;
    if (body->id != nullptr) {
        dBodyDestroy(body->id);
        if (body->prev != nullptr) body->prev->next = body->next;
        if (body->next != nullptr) body->next->prev = body->prev;
        if (bodies_ == body) bodies_ = body->next;
    }
    body->~PhysicsBody();
    MemFree(body);
}

// Contact joints are refused because their records belong to the caller and are filled by
// CreateContact. With a null group the joint stands alone and is released by DestroyJoint;
// otherwise its ODE side lives until the group is emptied or destroyed.
PhysicsJoint* PhysicsWorld::CreateJoint(PhysicsJointKind kind, dxJointGroup* group) {
    if (world_ == nullptr || kind == PhysicsJointKind::kContact) return nullptr;
    void* block = MemResize(nullptr, sizeof(PhysicsJoint));
    if (block == nullptr) return nullptr;
    auto* record = new (block) PhysicsJoint;
    record->kind = kind;
    switch (kind) {
        case PhysicsJointKind::kBall:
            record->id = dJointCreateBall(world_, group);
            break;
        case PhysicsJointKind::kHinge:
            record->id = dJointCreateHinge(world_, group);
            break;
        case PhysicsJointKind::kUniversal:
            record->id = dJointCreateUniversal(world_, group);
            break;
        case PhysicsJointKind::kFixed:
            record->id = dJointCreateFixed(world_, group);
            break;
        case PhysicsJointKind::kContact:
            break;
    }
    // StepIslandVelocities reads the record back from the ODE joint to see whether the joint
    // belongs to the step.
    dJointSetData(record->id, record);
    return record;
}

// For joints made without a group, and to be called while the world exists. ODE ignores
// dJointDestroy on a grouped joint, which would then be left pointing at a freed record.
void PhysicsWorld::DestroyJoint(PhysicsJoint* joint) {
    if (joint == nullptr) return;
    if (joint->id != nullptr) dJointDestroy(joint->id);
    joint->~PhysicsJoint();
    MemFree(joint);
}

PhysicsJointSet* PhysicsWorld::CreateJointSet() {
    if (world_ == nullptr) return nullptr;
    void* block = MemResize(nullptr, sizeof(PhysicsJointSet));
    if (block == nullptr) return nullptr;
    auto* set = new (block) PhysicsJointSet;
    set->group = dJointGroupCreate(0);
    if (set->group == nullptr) {
        MemFree(block);
        return nullptr;
    }
    return set;
}

// The set owns the joint, and DestroyJointSet releases both. The slot is reserved before the joint
// is made, so a failed growth cannot leave a joint that the set does not list.
PhysicsJoint* PhysicsWorld::CreateSetJoint(PhysicsJointSet& set, PhysicsJointKind kind) {
    if (world_ == nullptr || set.group == nullptr) return nullptr;
    if (!Reserve(set.joints, set.capacity, int64_t(set.count) + 1)) return nullptr;
    PhysicsJoint* joint = CreateJoint(kind, set.group);
    if (joint != nullptr) set.joints[set.count++] = joint;
    return joint;
}

void DestroyJointSet(PhysicsJointSet* set) {
    if (set == nullptr) return;
    // The group frees the ODE joints; dJointDestroy would skip grouped ones.
    if (set->group != nullptr) dJointGroupDestroy(set->group);
    // The ids in these records died with the group, so only the records' memory is released.
    for (int32_t i = 0; i < set->count; ++i) {
        set->joints[i]->~PhysicsJoint();
        MemFree(set->joints[i]);
    }
    MemFree(set->joints);
    set->~PhysicsJointSet();
    MemFree(set);
}

dxJointGroup* PhysicsWorld::CreateJointGroup() {
    return world_ != nullptr ? dJointGroupCreate(0) : nullptr;
}

void PhysicsWorld::DestroyJointGroup(dxJointGroup* group) {
    if (group != nullptr) dJointGroupDestroy(group);
}

// Only the ODE joints go; any PhysicsJoint records made for them remain, with ids that must no
// longer be used.
void PhysicsWorld::EmptyJointGroup(dxJointGroup* group) {
    if (group != nullptr) dJointGroupEmpty(group);
}

// Fills the caller's record with a new joint in the shared contact group. The joint acts on
// nothing until AttachJoint gives it its bodies.
bool PhysicsWorld::CreateContact(PhysicsJoint& record, const ContactSurface& surface,
                                 const Vector3d& point, const Vector3d& normal, double depth) {
    if (world_ == nullptr || !Finite(point) || !Finite(normal) || !Finite(depth)) return false;
    dContact c;
    // Fields of dContact not set below, such as slip and the first friction direction, are zero;
    // ODE reads those optional ones only when their mode bit is set.
    std::memset(&c, 0, sizeof c);
    c.surface.mode = int(surface.mode);
    c.surface.mu = surface.mu;
    c.surface.mu2 = surface.mu2;
    c.surface.bounce = surface.bounce;
    c.surface.bounce_vel = surface.bounceVelocity;
    c.surface.soft_erp = surface.softErp;
    c.geom.pos[0] = point.x;
    c.geom.pos[1] = point.y;
    c.geom.pos[2] = point.z;
    c.geom.normal[0] = normal.x;
    c.geom.normal[1] = normal.y;
    c.geom.normal[2] = normal.z;
    c.geom.depth = depth;
    record.kind = PhysicsJointKind::kContact;
    record.id = dJointCreateContact(world_, contacts_, &c);
    // ODE now holds the record's address, so the record must not move, as in a growing array,
    // while the joint exists.
    dJointSetData(record.id, &record);
    return true;
}

// Destroys the contact joints together. The records keep their old ids, which must not be used
// again before CreateContact refills them.
void PhysicsWorld::EmptyContacts() {
    if (contacts_ != nullptr) dJointGroupEmpty(contacts_);
}

// Solves the listed bodies and joints for one step and changes velocities only; poses come back as
// they were. Afterwards a body's force accumulator holds the net force that acted on it, and its
// torque accumulator the torque it was given. Returns false without stepping for a step that is
// not positive, an empty list, or a list with no finite body.
bool PhysicsWorld::StepIslandVelocities(PhysicsBody* const* bodies, int32_t bodyCount,
                                        PhysicsJoint* const* joints, int32_t jointCount,
                                        double step) {
    if (world_ == nullptr || bodyCount <= 0 || !Finite(step) || step <= 0.0) return false;
    if (!Reserve(saved_, savedCapacity_, int64_t(bodyCount) * kSavedPerBody)) return false;
    // Each call has a new mark, so the marks left on bodies and joints by earlier calls need no
    // clearing.
    const uint32_t mark = ++stepMark_;

    // Bodies with a broken state stay out, and so do their joints.
    int32_t good = 0;
    for (int32_t i = 0; i < bodyCount; ++i) {
        PhysicsBody& b = *bodies[i];
        b.tag = i;
        if (BodyStateFinite(b.id)) {
            b.badReported = false;
            ++good;
            continue;
        }
        // Logged once per spell: the flag is cleared when the body's state is finite again, so a
        // broken body does not fill the log on every step.
        if (!b.badReported) {
            b.badReported = true;
            LogLine(kLogError, "MotionWorld: a body with a non-finite state is left out");
        }
    }
    if (good == 0) return false;
    for (int32_t i = 0; i < bodyCount; ++i)
        if (BodyStateFinite(bodies[i]->id)) bodies[i]->stepMark = mark;
    // A joint to a body outside the list would let ODE wake that body.
    const auto member = [mark](dBodyID id) {
        return id == nullptr || static_cast<PhysicsBody*>(dBodyGetData(id))->stepMark == mark;
    };
    // A joint counts only if both ends belong to the step. An end without a body is tied to the
    // static world and counts as belonging.
    for (int32_t j = 0; j < jointCount; ++j) {
        PhysicsJoint& joint = *joints[j];
        if (member(dJointGetBody(joint.id, 0)) && member(dJointGetBody(joint.id, 1))) {
            joint.stepMark = mark;
        }
    }

    // Joints that leave the island are off for the call.
    int32_t parkedCount = 0;
    // Looks at the joints ODE knows for each body, not at the list passed in, so a joint the
    // caller did not list is found and parked as well.
    for (int32_t i = 0; i < bodyCount; ++i) {
        dBodyID id = bodies[i]->id;
        if (!BodyStateFinite(id)) continue;
        const int n = dBodyGetNumJoints(id);
        for (int k = 0; k < n; ++k) {
            dJointID jid = dBodyGetJoint(id, k);
            auto* record = static_cast<PhysicsJoint*>(dJointGetData(jid));
            if (record != nullptr && record->stepMark == mark) continue;
            // Joints that were already off are not noted, or the loop at the end would switch them
            // on. The test also keeps a joint met from both of its bodies from being parked twice.
            if (!dJointIsEnabled(jid)) continue;
            if (!Reserve(parked_, parkedCapacity_, parkedCount + 1)) return false;
            parked_[parkedCount++] = jid;
            dJointDisable(jid);
        }
    }

    // Each body has 16 values: position at 0, quaternion at 3, force at 7, torque at 10, linear
    // velocity at 13. Skipped bodies keep their unused stretch, so body i is found at the same
    // place after the step.
    double* s = saved_;
    for (int32_t i = 0; i < bodyCount; ++i, s += kSavedPerBody) {
        dBodyID id = bodies[i]->id;
        if (!BodyStateFinite(id)) continue;
        std::memcpy(s, dBodyGetPosition(id), 3 * sizeof(double));
        std::memcpy(s + 3, dBodyGetQuaternion(id), 4 * sizeof(double));
        std::memcpy(s + 7, dBodyGetForce(id), 3 * sizeof(double));
        std::memcpy(s + 10, dBodyGetTorque(id), 3 * sizeof(double));
        std::memcpy(s + 13, dBodyGetLinearVel(id), 3 * sizeof(double));
        dBodyEnable(id);
    }

    // Steps the enabled bodies of the whole world, which are just those enabled above. It also
    // moves their poses and clears their forces, hence the values saved before it.
    dWorldQuickStep(world_, step);

    s = saved_;
    for (int32_t i = 0; i < bodyCount; ++i, s += kSavedPerBody) {
        PhysicsBody& b = *bodies[i];
        dBodyID id = b.id;
        if (!dBodyIsEnabled(id)) continue;  // left out above
        dBodySetPosition(id, s[0], s[1], s[2]);
        dBodySetQuaternion(id, s + 3);
        // Example: with stepScale 0.5 and a step of 0.01, k is -0.005. The solver added 0.01 F /
        // m, so 0.005 F / m remains. Only the effect of the outside force and torque is scaled,
        // not what the joints contributed.
        if (b.stepScale != 1.0f) {
            // The stock step added h F / m and h I^-1 tau; make it s h.
            const double k = (double(b.stepScale) - 1.0) * step;
            const double invMass = 1.0 / BodyMassValue(b);
            const dReal* v = dBodyGetLinearVel(id);
            dBodySetLinearVel(id, v[0] + k * s[7] * invMass, v[1] + k * s[8] * invMass,
                              v[2] + k * s[9] * invMass);
            const Vector3d dw = WorldInverseInertiaTimes(id, {s[10], s[11], s[12]});
            const dReal* w = dBodyGetAngularVel(id);
            dBodySetAngularVel(id, w[0] + k * dw.x, w[1] + k * dw.y, w[2] + k * dw.z);
        }
        const double m = BodyMassValue(b) / step;
        const dReal* v = dBodyGetLinearVel(id);
        // Mass times the change of velocity over the step, joints and contacts included: 2 kg
        // going from 0 to 0.05 m/s in 0.01 s reads as 10 N.
        dBodySetForce(id, m * (v[0] - s[13]), m * (v[1] - s[14]), m * (v[2] - s[15]));
        dBodySetTorque(id, s[10], s[11], s[12]);
        // Back to the resting state of all bodies here, so the next call steps only its own list.
        dBodyDisable(id);
    }
    for (int32_t k = 0; k < parkedCount; ++k) dJointEnable(parked_[k]);
    return true;
}

bool SetBodyPosition(PhysicsBody& body, const Vector3d& p) {
    if (body.id == nullptr || !Finite(p)) return false;
    dBodySetPosition(body.id, p.x, p.y, p.z);
    return true;
}

// The order is ODE's, with the real part first. ODE normalises the values, which is impossible for
// four zeros, so those are refused.
bool SetBodyQuaternion(PhysicsBody& body, const double q[4]) {
    if (body.id == nullptr || !FiniteN(q, 4)) return false;
    if (q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] <= 0.0) return false;
    dQuaternion v = {q[0], q[1], q[2], q[3]};
    dBodySetQuaternion(body.id, v);
    return true;
}

// Three rows of four values, as ODE stores them; ODE derives the quaternion from the matrix.
bool SetBodyRotation(PhysicsBody& body, const double r[12]) {
    if (body.id == nullptr || !FiniteN(r, 12)) return false;
    dMatrix3 m;
    std::memcpy(m, r, sizeof m);
    dBodySetRotation(body.id, m);
    return true;
}

bool SetBodyLinearVelocity(PhysicsBody& body, const Vector3d& v) {
    if (body.id == nullptr || !Finite(v)) return false;
    dBodySetLinearVel(body.id, v.x, v.y, v.z);
    return true;
}

bool SetBodyAngularVelocity(PhysicsBody& body, const Vector3d& w) {
    if (body.id == nullptr || !Finite(w)) return false;
    dBodySetAngularVel(body.id, w.x, w.y, w.z);
    return true;
}

// The readers from here to GetBodyMass do not test the id, so the body must still belong to a
// living world.
Vector3d BodyPosition(const PhysicsBody& body) {
    return FromOde(dBodyGetPosition(body.id));
}
void BodyQuaternion(const PhysicsBody& body, double q[4]) {
    std::memcpy(q, dBodyGetQuaternion(body.id), 4 * sizeof(double));
}
void BodyRotation(const PhysicsBody& body, double r[12]) {
    std::memcpy(r, dBodyGetRotation(body.id), 12 * sizeof(double));
}
Vector3d BodyLinearVelocity(const PhysicsBody& body) {
    return FromOde(dBodyGetLinearVel(body.id));
}
Vector3d BodyAngularVelocity(const PhysicsBody& body) {
    return FromOde(dBodyGetAngularVel(body.id));
}
// After StepIslandVelocities this is the net force of that step, not the force that was added
// before it.
Vector3d BodyForce(const PhysicsBody& body) {
    return FromOde(dBodyGetForce(body.id));
}
Vector3d BodyTorque(const PhysicsBody& body) {
    return FromOde(dBodyGetTorque(body.id));
}
double BodyMassValue(const PhysicsBody& body) {
    dMass m;
    dBodyGetMass(body.id, &m);
    return m.mass;
}
void GetBodyMass(const PhysicsBody& body, BodyMass& mass) {
    dMass m;
    dBodyGetMass(body.id, &m);
    FromOde(m, mass);
}

bool AddBodyForce(PhysicsBody& body, const Vector3d& f) {
    if (body.id == nullptr || !Finite(f)) return false;
    dBodyAddForce(body.id, f.x, f.y, f.z);
    return true;
}

bool AddBodyTorque(PhysicsBody& body, const Vector3d& t) {
    if (body.id == nullptr || !Finite(t)) return false;
    dBodyAddTorque(body.id, t.x, t.y, t.z);
    return true;
}

// The point is in world coordinates; a force off the body's centre also adds the torque of its
// lever arm.
bool AddBodyForceAtPosition(PhysicsBody& body, const Vector3d& f, const Vector3d& p) {
    if (body.id == nullptr || !Finite(f) || !Finite(p)) return false;
    dBodyAddForceAtPos(body.id, f.x, f.y, f.z, p.x, p.y, p.z);
    return true;
}

// Needed before the forces for another step are added: StepIslandVelocities leaves the last net
// force and torque in the accumulators, and they would otherwise act again.
void ClearBodyForces(PhysicsBody& body) {
    dBodySetForce(body.id, 0, 0, 0);
    dBodySetTorque(body.id, 0, 0, 0);
}

// Moves the pose by s seconds at the current velocities: x = 1 with speed 2 and s = 0.25 becomes
// 1.5. The new pose is worked out and tested in full before either part is written, so a refusal
// leaves the body where it was.
bool IntegrateBody(PhysicsBody& body, double s) {
    if (body.id == nullptr || !Finite(s)) return false;
    const dReal* p = dBodyGetPosition(body.id);
    const dReal* v = dBodyGetLinearVel(body.id);
    const dReal* w = dBodyGetAngularVel(body.id);
    const dReal* q = dBodyGetQuaternion(body.id);
    const double np[3] = {p[0] + s * v[0], p[1] + s * v[1], p[2] + s * v[2]};
    dQuaternion dq;
    // Gives the quaternion's rate of change, half the angular velocity times q. Adding s times
    // that rate makes the quaternion slightly too long, so it is normalised before use.
    dDQfromW(dq, w, q);
    dQuaternion nq = {q[0] + s * dq[0], q[1] + s * dq[1], q[2] + s * dq[2], q[3] + s * dq[3]};
    if (!FiniteN(np, 3) || !FiniteN(nq, 4)) return false;
    if (dSafeNormalize4(nq) == 0) return false;
    dBodySetPosition(body.id, np[0], np[1], np[2]);
    dBodySetQuaternion(body.id, nq);
    return true;
}

Vector3d InverseInertiaTimes(const PhysicsBody& body, const Vector3d& v) {
    return WorldInverseInertiaTimes(body.id, v);
}

void MassZero(BodyMass& m) {
    m = BodyMass{};
}

// The inertia is that of a solid sphere, 0.4 m r^2: a mass of 5 with radius 1 gives 2 on each
// axis.
bool MassSphereTotal(BodyMass& m, double total, double radius) {
    if (!Finite(total) || !Finite(radius) || total <= 0.0 || radius <= 0.0) return false;
    dMass o;
    dMassSetSphereTotal(&o, total, radius);
    FromOde(o, m);
    return true;
}

// Takes full side lengths, not half extents. A mass of 12 with sides 1, 2, 3 has 12 / 12 * (4 + 9)
// = 13 about x. The negated comparison refuses NaN as well.
bool MassBoxTotal(BodyMass& m, double total, double lx, double ly, double lz) {
    if (!Finite(total) || total <= 0.0 || !(lx > 0.0 && ly > 0.0 && lz > 0.0) || !Finite(lx) ||
        !Finite(ly) || !Finite(lz)) {
        return false;
    }
    dMass o;
    dMassSetBoxTotal(&o, total, lx, ly, lz);
    FromOde(o, m);
    return true;
}

// Turns both the inertia and the centre of mass about the origin.
bool MassRotate(BodyMass& m, const double r[12]) {
    if (!FiniteN(r, 12)) return false;
    dMass o;
    ToOde(m, o);
    dMatrix3 rr;
    std::memcpy(rr, r, sizeof rr);
    dMassRotate(&o, rr);
    FromOde(o, m);
    return true;
}

// Shifts the centre of mass and adapts the inertia, which is taken about the origin. A sphere of
// mass 5 and inertia 2 at the origin, moved 2 along x, keeps 2 about x and gets 2 + 5 * 4 = 22
// about y and z.
bool MassTranslate(BodyMass& m, const Vector3d& d) {
    if (!Finite(d) || !(m.mass > 0.0)) return false;
    dMass o;
    ToOde(m, o);
    dMassTranslate(&o, d.x, d.y, d.z);
    FromOde(o, m);
    return true;
}

// An empty m simply becomes the other mass, and an empty other changes nothing, so a sum can start
// from MassZero. The centres are averaged by mass: 1 at x = 0 and 3 at x = 4 give a centre at x =
// 3.
void MassAdd(BodyMass& m, const BodyMass& other) {
    if (other.mass <= 0.0) return;
    if (m.mass <= 0.0) {
        m = other;
        return;
    }
    dMass a, b;
    ToOde(m, a);
    ToOde(other, b);
    dMassAdd(&a, &b);
    FromOde(a, m);
}

// A mass summed from several parts usually has to be moved by minus its centre with MassTranslate
// before it passes.
bool IsValidBodyMass(const BodyMass& m) {
    dMass o;
    ToOde(m, o);
    if (!ValidMass(o)) return false;
    // ODE refuses a centre away from the body's origin.
    return std::fabs(m.centre.x) <= 1e-7 && std::fabs(m.centre.y) <= 1e-7 &&
           std::fabs(m.centre.z) <= 1e-7;
}

bool SetBodyMass(PhysicsBody& body, const BodyMass& m) {
    if (body.id == nullptr || !IsValidBodyMass(m)) return false;
    dMass o;
    ToOde(m, o);
    // A leftover within the tolerance, say 5e-8, is cut to exactly zero before ODE sees it.
    o.c[0] = o.c[1] = o.c[2] = 0.0;
    dBodySetMass(body.id, &o);
    return true;
}

// The limits are kept both in ODE and in the record. CreateBody turns ODE's automatic disabling
// off, so for such a body ODE does not act on them by itself.
bool SetRestThresholds(PhysicsBody& body, double linear, double angular) {
    if (body.id == nullptr || !Finite(linear) || !Finite(angular) || linear < 0.0 ||
        angular < 0.0) {
        return false;
    }
    dBodySetAutoDisableLinearThreshold(body.id, linear);
    dBodySetAutoDisableAngularThreshold(body.id, angular);
    body.restLinear = linear;
    body.restAngular = angular;
    return true;
}

// Copies pose, velocities, rest settings, enabled state and step values. Mass, joints, accumulated
// forces and owner stay those of the target. The source is tested before the first write, so a
// refusal leaves the target unchanged.
bool CopyBodyState(PhysicsBody& to, const PhysicsBody& from) {
    if (to.id == nullptr || from.id == nullptr || to.id == from.id) return false;
    const Vector3d p = BodyPosition(from);
    const Vector3d v = BodyLinearVelocity(from);
    const Vector3d w = BodyAngularVelocity(from);
    double q[4];
    BodyQuaternion(from, q);
    if (!Finite(p) || !Finite(v) || !Finite(w) || !Finite(q[0]) || !Finite(q[1]) || !Finite(q[2]) ||
        !Finite(q[3]))
        return false;
    dBodySetPosition(to.id, p.x, p.y, p.z);
    dBodySetQuaternion(to.id, q);
    dBodySetLinearVel(to.id, v.x, v.y, v.z);
    dBodySetAngularVel(to.id, w.x, w.y, w.z);
    dBodySetAutoDisableFlag(to.id, dBodyGetAutoDisableFlag(from.id));
    dBodySetAutoDisableLinearThreshold(to.id, dBodyGetAutoDisableLinearThreshold(from.id));
    dBodySetAutoDisableAngularThreshold(to.id, dBodyGetAutoDisableAngularThreshold(from.id));
    dBodySetAutoDisableSteps(to.id, dBodyGetAutoDisableSteps(from.id));
    dBodySetAutoDisableTime(to.id, dBodyGetAutoDisableTime(from.id));
    const int samples = dBodyGetAutoDisableAverageSamplesCount(from.id);
    if (samples >= 0) dBodySetAutoDisableAverageSamplesCount(to.id, unsigned(samples));
    if (dBodyIsEnabled(from.id) != 0)
        dBodyEnable(to.id);
    else
        dBodyDisable(to.id);
    to.restLinear = from.restLinear;
    to.restAngular = from.restAngular;
    to.stepScale = from.stepScale;
    to.tickCounter = from.tickCounter;
    return true;
}

bool SetAutoDisableSteps(PhysicsBody& body, int32_t steps) {
    if (body.id == nullptr || steps < 0) return false;
    dBodySetAutoDisableSteps(body.id, steps);
    return true;
}

bool SetAutoDisableTime(PhysicsBody& body, double seconds) {
    if (body.id == nullptr || !Finite(seconds) || seconds < 0.0) return false;
    dBodySetAutoDisableTime(body.id, seconds);
    return true;
}

// Takes effect in StepIslandVelocities: 1 keeps the full outside force, 0 takes its direct effect
// on the velocity away.
bool SetBodyTimeFactor(PhysicsBody& body, float factor) {
    if (!std::isfinite(factor) || factor < 0.0f) return false;
    body.stepScale = factor;
    return true;
}

// A null body means the static world. A record whose ODE body is gone is refused and not taken for
// the world, and so is a joint from a body to itself.
bool AttachJoint(PhysicsJoint& joint, PhysicsBody* a, PhysicsBody* b) {
    if (joint.id == nullptr) return false;
    dBodyID ia = a != nullptr ? a->id : nullptr;
    dBodyID ib = b != nullptr ? b->id : nullptr;
    if ((a != nullptr && ia == nullptr) || (b != nullptr && ib == nullptr)) return false;
    if (ia != nullptr && ia == ib) return false;
    dJointAttach(joint.id, ia, ib);
    return true;
}

void DetachJoint(PhysicsJoint& joint) {
    if (joint.id != nullptr) dJointAttach(joint.id, nullptr, nullptr);
}

PhysicsBody* JointBody(const PhysicsJoint& joint, int32_t end) {
    if (joint.id == nullptr || (end != 0 && end != 1)) return nullptr;
    dBodyID b = dJointGetBody(joint.id, end);
    return b != nullptr ? static_cast<PhysicsBody*>(dBodyGetData(b)) : nullptr;
}

// The point is in world coordinates. ODE stores it relative to the attached bodies at their
// current poses, so attach and place the bodies first. A fixed joint has no anchor and is refused.
bool SetJointAnchor(PhysicsJoint& joint, const Vector3d& p) {
    if (joint.id == nullptr || !Finite(p)) return false;
    switch (joint.kind) {
        case PhysicsJointKind::kBall:
            dJointSetBallAnchor(joint.id, p.x, p.y, p.z);
            return true;
        case PhysicsJointKind::kHinge:
            dJointSetHingeAnchor(joint.id, p.x, p.y, p.z);
            return true;
        case PhysicsJointKind::kUniversal:
            dJointSetUniversalAnchor(joint.id, p.x, p.y, p.z);
            return true;
        default:
            return false;
    }
}

// Axes count from 1: a hinge has only axis 1, a universal joint 1 and 2. The axis need not have
// unit length, only a length above zero.
bool SetJointAxis(PhysicsJoint& joint, int32_t which, const Vector3d& axis) {
    if (joint.id == nullptr || !Finite(axis) || axis.LengthSquared() <= 0.0) return false;
    if (joint.kind == PhysicsJointKind::kHinge && which == 1) {
        dJointSetHingeAxis(joint.id, axis.x, axis.y, axis.z);
        return true;
    }
    if (joint.kind == PhysicsJointKind::kUniversal && (which == 1 || which == 2)) {
        if (which == 1) {
            dJointSetUniversalAxis1(joint.id, axis.x, axis.y, axis.z);
        } else {
            dJointSetUniversalAxis2(joint.id, axis.x, axis.y, axis.z);
        }
        return true;
    }
    return false;
}

// Only NaN is refused, since ODE uses infinity for a stop that is switched off.
bool SetJointParam(PhysicsJoint& joint, int32_t param, double value) {
    if (joint.id == nullptr || std::isnan(value)) return false;
    switch (joint.kind) {
        case PhysicsJointKind::kBall:
            dJointSetBallParam(joint.id, param, value);
            return true;
        case PhysicsJointKind::kHinge:
            // ODE numbers the parameters of a second axis from dParamGroup upwards. A hinge has
            // one axis and a universal joint two, hence the two limits.
            if (param >= dParamGroup) return false;
            dJointSetHingeParam(joint.id, param, value);
            return true;
        case PhysicsJointKind::kUniversal:
            if (param >= 2 * dParamGroup) return false;
            dJointSetUniversalParam(joint.id, param, value);
            return true;
        case PhysicsJointKind::kFixed:
            dJointSetFixedParam(joint.id, param, value);
            return true;
        default:
            return false;
    }
}

// A result of 0 can also mean a joint without an id or of a kind not handled here.
double JointParam(const PhysicsJoint& joint, int32_t param) {
    if (joint.id == nullptr) return 0.0;
    switch (joint.kind) {
        case PhysicsJointKind::kBall:
            return dJointGetBallParam(joint.id, param);
        case PhysicsJointKind::kHinge:
            return dJointGetHingeParam(joint.id, param);
        case PhysicsJointKind::kUniversal:
            return dJointGetUniversalParam(joint.id, param);
        case PhysicsJointKind::kFixed:
            return dJointGetFixedParam(joint.id, param);
        default:
            return 0.0;
    }
}

// Scales the pass's ERP by the joint's own factor: 0.5 in a pass with 0.8 gives 0.4. Only ball and
// fixed joints are changed; the other kinds keep the values they have.
void ApplyJointErp(PhysicsJoint& joint, double passErp, double passCfm) {
    const double erp = double(joint.erpFactor) * passErp;
    if (joint.kind == PhysicsJointKind::kBall) {
        dJointSetBallParam(joint.id, dParamERP, erp);
        dJointSetBallParam(joint.id, dParamCFM, passCfm);
    } else if (joint.kind == PhysicsJointKind::kFixed) {
        dJointSetFixedParam(joint.id, dParamERP, erp);
        dJointSetFixedParam(joint.id, dParamCFM, passCfm);
    }
}

int32_t BodyJointCount(const PhysicsBody& body) {
    return body.id != nullptr ? dBodyGetNumJoints(body.id) : 0;
}

// The index must lie below BodyJointCount. Attached contact joints are counted too, and the order
// is ODE's own.
PhysicsJoint* BodyJoint(const PhysicsBody& body, int32_t index) {
    dJointID j = dBodyGetJoint(body.id, index);
    return j != nullptr ? static_cast<PhysicsJoint*>(dJointGetData(j)) : nullptr;
}

void ImpulseAccumulator::AddForce(const Vector3d& f) {
    force.x += f.x;
    force.y += f.y;
    force.z += f.z;
}

// The torque is the lever arm from position to point, crossed with the force: an arm of 2 along x
// and a force of 3 along y add 6 about z. Both points must be in the same frame, and position
// should be the body's centre.
void ImpulseAccumulator::AddForceAtPoint(const Vector3d& f, const Vector3d& point,
                                         const Vector3d& position) {
    AddForce(f);
    const Vector3d r = {point.x - position.x, point.y - position.y, point.z - position.z};
    torque.x += r.y * f.z - r.z * f.y;
    torque.y += r.z * f.x - r.x * f.z;
    torque.z += r.x * f.y - r.y * f.x;
}

// The sums act as impulses: the velocities change at once by force / mass and by the inverse
// inertia times torque, with no step length involved. The sums are not cleared, so a second call
// adds them again.
bool ImpulseAccumulator::Apply(PhysicsBody& body) const {
    if (body.id == nullptr || !Finite(force) || !Finite(torque)) return false;
    const double invMass = 1.0 / BodyMassValue(body);
    const dReal* v = dBodyGetLinearVel(body.id);
    dBodySetLinearVel(body.id, v[0] + force.x * invMass, v[1] + force.y * invMass,
                      v[2] + force.z * invMass);
    const Vector3d dw = WorldInverseInertiaTimes(body.id, torque);
    const dReal* w = dBodyGetAngularVel(body.id);
    dBodySetAngularVel(body.id, w[0] + dw.x, w[1] + dw.y, w[2] + dw.z);
    return true;
}

}  // namespace geometry
