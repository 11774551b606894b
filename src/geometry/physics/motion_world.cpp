/*
 * Advances the physics bodies of a scene by whole ticks of accumulated time. Update repeats a
 * cycle of two passes, a velocity solve and then a position correction, and collects and attaches
 * contacts afresh before each. RunPass walks the body group, gathers awake bodies and whatever is
 * jointed to them into islands, prepares each, and has FlushIslands solve and finish them. Islands
 * are index ranges into lists shared by the whole pass, and a body whose tag equals passStamp has
 * already been taken. Contact joints must be detached before contacts are collected again.
 */
#include "geometry/physics/motion_world.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "geometry/model_part_state.h"
#include "geometry/physics/motion_world_host.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/base/perf_timer.h"
#include "shell/reports/frame_stats.h"

namespace geometry {

namespace {

Vector3d Cross(const Vector3d& a, const Vector3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vector3d Sub(const Vector3d& a, const Vector3d& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vector3d AddV(const Vector3d& a, const Vector3d& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vector3d Times(const Vector3d& a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}
Vector3d ToDouble(const Vector3f& v) {
    return {double(v.x), double(v.y), double(v.z)};
}

// A point of the shape's mesh in world space.
Vector3d WorldPoint(const GeometryShape& shape, const Vector3f& local) {
    const Vector3d p = ToDouble(local);
    const Transform34f* t = shape.transform;
    // Without a transform the mesh coordinates are taken as world coordinates.
    if (t == nullptr) return p;
    const Matrix3f& a = t->axes;
    return {p.x * a.axisX.x + p.y * a.axisY.x + p.z * a.axisZ.x + t->translation.x,
            p.x * a.axisX.y + p.y * a.axisY.y + p.z * a.axisZ.y + t->translation.y,
            p.x * a.axisX.z + p.y * a.axisY.z + p.z * a.axisZ.z + t->translation.z};
}

// Scales v to length 10 when longer.
Vector3d ClampSpeed(const Vector3d& v, bool& changed) {
    const double l2 = v.LengthSquared();
    changed = false;
    // Written as a negated test so that a NaN speed also returns here unchanged. Above the limit
    // the direction is kept: with a limit of 10, (0, -20, 0) becomes (0, -10, 0).
    if (!(l2 > double(kMaxSpeed) * kMaxSpeed)) return v;
    changed = true;
    return Times(v, double(kMaxSpeed) / std::sqrt(l2));
}

// The body's drag and gravity for the coming solve.
void ApplyForces(const MotionWorld& world, ModelBody& body) {
    PhysicsBody& ode = *body.odeBody;
    const double mass = BodyMassValue(ode);
    // Gravity is an acceleration, so it is multiplied by the mass to give a force.
    AddBodyForce(ode, Times(ToDouble(world.gravity), mass));
    const GeometryShape& shape = body.shape->shape;
    const ShapeTriangleMesh* mesh = shape.triangleMesh;
    if (mesh == nullptr) return;
    const Vector3d centre = WorldPoint(shape, body.localCentre);
    const Vector3d v0 = BodyLinearVelocity(ode);
    const Vector3d w = BodyAngularVelocity(ode);
    const int triangles = mesh->TriangleCount();
    for (int t = 0; t < triangles; ++t) {
        // The cast to unsigned turns a negative index into a huge one, so the single upper-bound
        // test below rejects both kinds of bad index.
        const uint32_t i0 = uint32_t(mesh->indices[uint32_t(3 * t)]);
        const uint32_t i1 = uint32_t(mesh->indices[uint32_t(3 * t + 1)]);
        const uint32_t i2 = uint32_t(mesh->indices[uint32_t(3 * t + 2)]);
        if (i0 >= mesh->vertices.count || i1 >= mesh->vertices.count ||
            i2 >= mesh->vertices.count) {
            continue;
        }
        const Vector3d p0 = WorldPoint(shape, mesh->vertices[i0]);
        const Vector3d p1 = WorldPoint(shape, mesh->vertices[i1]);
        const Vector3d p2 = WorldPoint(shape, mesh->vertices[i2]);
        Vector3d e1 = Sub(p1, p0), e2 = Sub(p2, p0);
        Vector3d n = Cross(e1, e2);
        const double nl = std::sqrt(n.LengthSquared());
        // A triangle with no area has no normal, and dividing by its length would spread NaN into
        // the body's force.
        if (!(nl > 0.0)) continue;
        n = Times(n, 1.0 / nl);
        const Vector3d c = Times(AddV(AddV(p0, p1), p2), 1.0 / 3.0);
        const Vector3d v = AddV(v0, Cross(w, Sub(c, centre)));
        // Drag acts on faces that move towards their outward side. A face at rest fails this test
        // too, which keeps a zero speed out of the division below.
        if (!(v.Dot(n) > 0.0)) continue;
        const double speed = std::sqrt(v.LengthSquared());
        const Vector3d u = Times(v, 1.0 / speed);
        // Both edges are flattened onto the plane across the motion, so a face seen edge-on gives
        // almost no drag. The cross product's length is the parallelogram's area: a right triangle
        // with legs of 1 moving along its normal yields 1, not 0.5.
        e1 = Sub(e1, Times(u, e1.Dot(u)));
        e2 = Sub(e2, Times(u, e2.Dot(u)));
        const double area = std::sqrt(Cross(e1, e2).LengthSquared());
        // The force acts at the triangle's centroid, so uneven drag also turns the body.
        AddBodyForceAtPosition(ode, Times(n, -(kDragFactor * speed * area)), c);
    }
}

// Cuts both speeds to 10 and returns how far the fastest hull point moves
// in h (hull vertices and centre taken in the local frame).
double ClampAndTravel(ModelBody& body, double h) {
    PhysicsBody& ode = *body.odeBody;
    bool changed = false;
    const Vector3d v = ClampSpeed(BodyLinearVelocity(ode), changed);
    if (changed) SetBodyLinearVelocity(ode, v);
    const Vector3d w = ClampSpeed(BodyAngularVelocity(ode), changed);
    if (changed) SetBodyAngularVelocity(ode, w);
    const ShapeTriangleMesh* mesh = body.shape->shape.triangleMesh;
    // A body without a mesh reports no travel and therefore does not shorten its island's step.
    double fastest = 0.0;
    if (mesh != nullptr) {
        const Vector3d c = ToDouble(body.localCentre);
        for (uint32_t i = 0; i < mesh->vertices.count; ++i) {
            const Vector3d p = AddV(v, Cross(w, Sub(ToDouble(mesh->vertices[i]), c)));
            fastest = std::max(fastest, p.LengthSquared());
        }
    }
    // Squares are compared in the loop and one root is taken here. A fastest point at speed 6 over
    // h = 0.02 travels 0.12.
    return h * std::sqrt(fastest);
}

// Half the smallest free distance left by the vertex contacts; 0 when one
// is deeper than the radius.
double ContactClearance(const MotionWorld& world, const ModelBody& body) {
    const double r = body.shape->bodyRadius;
    // With no usable contact the result is half the radius. With radius 0.2 and depths 0.05 and
    // 0.12, the smallest free distance is 0.08 and the result 0.04.
    double smallest = r;
    for (int32_t i = 0; i < body.vertexCache.count; ++i) {
        const int32_t k = body.vertexCache.entries[i].current;
        // A cache entry may hold -1 or an index past the current records; neither names a contact.
        if (k < 0 || k >= world.contacts.count) continue;
        const MotionWorld::ContactJoint& c = world.contacts.records[k];
        // The record must still belong to this body's shape, and an unset or NaN depth is passed
        // over.
        if (c.shape1 != body.shape || !(c.depth >= 0.0f)) continue;
        if (c.depth > r) return 0.0;
        smallest = std::min(smallest, r - c.depth);
    }
    return 0.5 * smallest;
}

// Tells whether the body is slow enough to sleep. The rest limits are compared with squared
// speeds, and the linear one also with the squared acceleration, force over mass. When the force
// is small enough, the linear velocity is zeroed as a side effect. It reads the accumulated force,
// so forces must be cleared after this call, not before.
bool RestTest(PhysicsBody& ode) {
    const double v2 = BodyLinearVelocity(ode).LengthSquared();
    const double w2 = BodyAngularVelocity(ode).LengthSquared();
    if (v2 > ode.restLinear || w2 > ode.restAngular) return false;
    const double m = BodyMassValue(ode);
    const double f2 = BodyForce(ode).LengthSquared() / (m * m);
    if (f2 < kRestForceSquared) SetBodyLinearVelocity(ode, {0.0, 0.0, 0.0});
    return f2 <= ode.restLinear;
}

// Ticks to step when a travel exceeds the limit: the same share of r, at
// least one.
int32_t ShrinkTicks(double limit, int32_t r, double travel) {
    // For limit 0.1, r = 8 and travel 0.25 the quotient is 3.2, which gives 3 ticks. A limit of 0
    // gives 1, so an island still advances. Callers come here when travel exceeds the limit, which
    // keeps the divisor above zero.
    const double t = std::trunc(limit * r / travel);
    return t < 1.0 ? 1 : int32_t(std::min(t, double(r)));
}

}  // namespace

template <class T>
MotionWorld::Scratch<T>::~Scratch() {
    MemFree(data);
}

template <class T>
bool MotionWorld::Scratch<T>::Reserve(int32_t n) {
    if (n <= capacity) return true;
    // Here capacity is below n, so this bound on n also keeps the doubling in the next line within
    // int32_t. A refused or failed growth leaves data, count and capacity as they were.
    if (n > (INT32_MAX / 2) / int32_t(sizeof(T))) return false;
    // Doubling keeps repeated pushes cheap: a full list of 64 asked for 65 grows to 128. The
    // buffer may move, so pointers into data must be taken after the last push.
    const int32_t grown = std::max(n, std::max(2 * capacity, 64));
    void* p = MemResize(data, size_t(grown) * sizeof(T));
    if (p == nullptr) return false;
    data = static_cast<T*>(p);
    capacity = grown;
    return true;
}

template <class T>
bool MotionWorld::Scratch<T>::Push(const T& value) {
    if (!Reserve(count + 1)) return false;
    data[count++] = value;
    return true;
}

template <class T>
int32_t MotionWorld::RecordArray<T>::Append(const T& record) {
    if (count == capacity) {
        // Growth is by a fixed block, and -1 reports failure with the array unchanged. The sum is
        // checked first because it is computed in int32_t.
        if (capacity > INT32_MAX - kRecordGrowth) return -1;
        const int64_t bytes = int64_t(capacity + kRecordGrowth) * int64_t(sizeof(T));
        if (bytes > (int64_t(1) << 40)) return -1;
        void* p = MemResize(records, size_t(bytes));
        if (p == nullptr) return -1;
        records = static_cast<T*>(p);
        capacity += kRecordGrowth;
    }
    // The slot is raw memory that holds no constructed object, so the bytes are copied instead of
    // assigned. T must therefore survive a plain byte copy.
    std::memcpy(static_cast<void*>(&records[count]), &record, sizeof(T));
    return count++;
}

template <class T>
void MotionWorld::RecordArray<T>::Free() {
    MemFree(records);
    records = nullptr;
    count = capacity = 0;
}

// Exchanges the buffers without touching the records, so an index stays good but now refers to the
// other array.
template <class T>
void MotionWorld::RecordArray<T>::Swap(RecordArray& other) {
    std::swap(count, other.count);
    std::swap(records, other.records);
    std::swap(capacity, other.capacity);
}

// The member templates are defined in this source file, so these instantiations let other source
// files link against them.
template struct MotionWorld::RecordArray<MotionWorld::ContactJoint>;
template struct MotionWorld::RecordArray<MotionWorld::BodyPair>;

// Puts the contact at the head of both bodies' contact lists. The nodes sit inside the contact,
// and each names the body on the opposite side, so the contact must not move in memory while it is
// listed. A null body gets no list entry.
void MotionContact::Link(MotionContact& contact, ModelBody* a, ModelBody* b) {
    contact.bodyA = a;
    contact.bodyB = b;
    contact.nodeA = {&contact, b, nullptr};
    contact.nodeB = {&contact, a, nullptr};
    if (a != nullptr) {
        contact.nodeA.next = a->contactHead;
        a->contactHead = &contact.nodeA;
    }
    if (b != nullptr) {
        contact.nodeB.next = b->contactHead;
        b->contactHead = &contact.nodeB;
    }
}

// Finds the side from the node's address and clears that side's body pointer. The list links are
// not changed here, so taking the node out of the body's list is up to the caller.
void MotionContact::Unlink(MotionContactNode& node) {
    MotionContact& c = *node.contact;
    if (&node == &c.nodeB) {
        c.bodyB = nullptr;
    } else {
        c.bodyA = nullptr;
    }
}

MotionWorld::MotionWorld() = default;

MotionWorld::~MotionWorld() {
    // Destroy resets the record counts but keeps the storage, which is released here.
    Destroy();
    contacts.Free();
    previousContacts.Free();
    pairs.Free();
}

bool MotionWorld::Create(GeometryTree* sceneTree, MotionWorldHost* modelHost) {
    gravity = {0.0f, kGravityY, 0.0f};
    if (!dynamics.Create()) return false;
    dynamics.SetCfm(kWorldCfm);
    dynamics.SetIterations(kQuickStepIterations);
    tree = sceneTree;
    // With no group, RunPass and Update find no bodies to walk.
    bodyGroup = sceneTree != nullptr ? &sceneTree->groups[1] : nullptr;
    host = modelHost;
    InstallContactFilterHooks();
    return true;
}

void MotionWorld::Destroy() {
    // Goes first, because the contact joints must be released while the dynamics world still
    // exists.
    DetachContacts();
    dynamics.Destroy();
    contacts.count = 0;
    previousContacts.count = 0;
    FreeCharacterContacts();
}

void MotionWorld::ForgetInstance(void* instance) {
    // The instance's shapes are about to be freed: every kept contact that
    // names one of them on either side is emptied, so that no later pass
    // reads through it, and the other side's cache stops pointing at it.
    for (int32_t i = 0; i < contacts.count; ++i) {
        ContactJoint& c = contacts.records[i];
        const bool first = c.shape1 != nullptr && c.shape1->owner == instance;
        const bool second = c.shape2 != nullptr && c.shape2->owner == instance;
        if (!first && !second) continue;
        // The vertex and edge indexes refer to caches of the first shape's body. That cache needs
        // repair when the leaving instance is on the second side; otherwise it belongs to the
        // leaving instance itself.
        if (!first && c.shape1 != nullptr && c.shape1->body != nullptr) {
            ModelBody& body = *c.shape1->body;
            ContactCache* entry = nullptr;
            if (c.vertexIndex >= 0 && c.vertexIndex < body.vertexCache.count)
                entry = &body.vertexCache.entries[c.vertexIndex];
            else if (c.edgeIndex >= 0 && c.edgeIndex < body.edgeCache.count)
                entry = &body.edgeCache.entries[c.edgeIndex];
            if (entry != nullptr) entry->current = entry->previous = -1;
        }
        // The record is emptied in place and not removed, because the caches address records by
        // index and a shift would redirect the others.
        c.shape1 = nullptr;
        c.shape2 = nullptr;
        c.vertexIndex = -1;
        c.edgeIndex = -1;
    }
}

PhysicsBody* MotionWorld::CreateBody(ModelBody& body) {
    if (body.odeBody != nullptr) return body.odeBody;
    body.odeBody = dynamics.CreateBody(&body);
    return body.odeBody;
}

void MotionWorld::DestroyBody(ModelBody& body) {
    if (body.odeBody == nullptr) return;
    // Its contact joints go first: they are attached only during a pass.
    dynamics.DestroyBody(body.odeBody);
    body.odeBody = nullptr;
}

void MotionWorld::DetachContacts() {
    for (int32_t i = 0; i < contacts.count; ++i) {
        ContactJoint& c = contacts.records[i];
        // The records outlive the joints, so their handles are cleared before the group is emptied
        // and cannot be mistaken for live ones.
        c.live = nullptr;
        c.joint.id = nullptr;
    }
    dynamics.EmptyContacts();
}

// Turns the collected contacts into joints: mode 0 for the velocity solve, with finite friction
// and no rebound, other modes for the correction.
void MotionWorld::AttachContacts(int mode) {
    ContactSurface surface;
    if (mode == 0) {
        surface.mode = kSurfaceApprox1Tangents | kSurfaceBounce;
        surface.mu = 3.0;
        surface.bounce = 0.0;
        surface.bounceVelocity = 0.5;
    } else {
        // Contacts keep full error reduction whatever the island's joints
        // make of the world's ERP.
        surface.mode = kSurfaceApprox1Tangents | kSurfaceSoftErp;
        // With the largest finite float as friction, contacts hardly slide while positions are
        // being corrected.
        surface.mu = double(3.40282347e+38f);
        surface.softErp = kCorrectionErp;
    }
    // The bias is taken off the depth handed to the solver, so the correction leaves a slight
    // overlap in place.
    const double bias = mode == 1 ? kCorrectionDepthBias : 0.0;
    int32_t attached = 0;
    for (int32_t i = 0; i < contacts.count; ++i) {
        ContactJoint& c = contacts.records[i];
        if (!(c.depth >= 0.0f)) continue;
        // Counted before the bodies are looked at, so the statistic includes contacts that end up
        // without a joint.
        ++attached;
        ModelBody* b1 = c.shape1 != nullptr ? c.shape1->body : nullptr;
        ModelBody* b2 = c.shape2 != nullptr ? c.shape2->body : nullptr;
        PhysicsBody* first = nullptr;
        PhysicsBody* second = nullptr;
        // The joint needs a movable body in first place. If the first shape's body is missing or
        // frozen, the contact acts on the second shape's body alone.
        if (b1 != nullptr && b1->odeBody != nullptr && b1->frozen == 0) {
            first = b1->odeBody;
            if (b2 != nullptr && b2->frozen == 0) second = b2->odeBody;
        } else if (b2 != nullptr) {
            // The normal is expressed relative to the first body, so it turns round when the
            // second takes that place. The record itself is changed, not a copy.
            c.normal = {-c.normal.x, -c.normal.y, -c.normal.z};
            first = b2->odeBody;
        }
        if (first == nullptr || first->id == nullptr) continue;
        if (second != nullptr && second->id == nullptr) second = nullptr;
        c.joint = PhysicsJoint{};
        // The owner points into the record array, which Append may move, so no contact may be
        // added until the joints are detached.
        c.joint.owner = &c;
        if (!dynamics.CreateContact(c.joint, surface, ToDouble(c.contactPoint), ToDouble(c.normal),
                                    double(c.depth) - bias)) {
            c.joint.id = nullptr;
            continue;
        }
        if (!AttachJoint(c.joint, first, second)) continue;
        c.live = dynamics.Id();
    }
    stats.largestContacts = std::max(stats.largestContacts, attached);
}

bool MotionWorld::StartsIsland(const ModelPartState& shape) const {
    const ModelBody* body = shape.body;
    if (body == nullptr || body->awake == 0 || body->odeBody == nullptr) return false;
    // A counter of -1 marks a body that has finished this update, and a tag equal to passStamp one
    // that an island has already claimed in this pass.
    return body->odeBody->tickCounter != -1 && body->odeBody->tag != passStamp;
}

void MotionWorld::RunPass(IslandPass pass) {
    // Stored because FlushIslands reads it, and that can run from SwitchToPhysics in the middle of
    // gathering.
    pass_ = pass;
    pending_.Clear();
    pendingFrom_ = 0;
    islandBodies_.Clear();
    islandOde_.Clear();
    islandInstances_.Clear();
    islandJoints_.Clear();
    if (bodyGroup != nullptr) {
        for (GeometryShape* s = bodyGroup->head; s != nullptr; s = s->listNext) {
            ModelPartState& part = *ModelPartState::FromShape(s);
            if (!StartsIsland(part)) continue;
            PendingIsland fresh;
            // Starts are kept as indexes, not pointers, because the shared lists may be
            // reallocated while later islands are gathered.
            fresh.firstBody = islandOde_.count;
            fresh.firstJoint = islandJoints_.count;
            fresh.firstInstance = islandInstances_.count;
            // An island the list cannot hold is not stepped this pass.
            if (!pending_.Push(fresh)) break;
            const int32_t index = pending_.count - 1;
            if (GatherIsland(part)) {
                if (pass == IslandPass::kSolve) {
                    PrepareSolve(pending_[index]);
                } else {
                    PrepareCorrection(pending_[index]);
                }
            }
            // Without batching, each island is finished before the next is gathered, so the
            // gathering sees its new sleep state.
            if (!batchIslands) FlushIslands(pending_.count);
        }
    }
    FlushIslands(pending_.count);
}

void MotionWorld::SwitchToPhysics(void* instance, bool listed) {
    const int32_t current = pending_.count - 1;
    // Switching an instance that is already physics-driven changes nothing:
    // the call waits for the island's turn, so that the host still meets
    // every call in island order.
    if (batchIslands && listed && !pending_[current].switched &&
        (host->InstanceFlags(instance) & kInstancePhysicsDriven) != 0) {
        // A count is enough because the deferred instances are the first ones in the island's
        // list: after one real switch nothing more is deferred. If A and B are already
        // physics-driven and C is not, the count reaches 2, then C flushes the earlier islands,
        // pays for A and B, and switches itself.
        ++pending_[current].owedSwitches;
        return;
    }
    // A real switch moves the instance's bodies: the islands before this
    // one finish first, as they would one by one.
    if (!pending_[current].switched) {
        FlushIslands(current);
        PayOwedSwitches(pending_[current]);
        pending_[current].switched = true;
    }
    host->SetPhysicsActive(instance, true);
}

void MotionWorld::PayOwedSwitches(PendingIsland& island) {
    for (int32_t i = 0; i < island.owedSwitches; ++i)
        host->SetPhysicsActive(islandInstances_[island.firstInstance + i], true);
    // FlushIslands pays every island it finishes, so the reset prevents the same calls from being
    // made twice.
    island.owedSwitches = 0;
}

void MotionWorld::AddInstanceBodies(void* instance, ModelBody* fallback) {
    const auto add = [this](ModelBody* body) {
        if (body == nullptr || body->shape == nullptr || (body->flags & kBodyDetached) != 0) return;
        PhysicsBody* ode = body->odeBody;
        if (ode == nullptr || ode->id == nullptr || ode->tag == passStamp) return;
        // Tagged before it is stored, so a body that does not fit is not tried again in this pass.
        ode->tag = passStamp;
        // A body the lists cannot hold stays out of this island.
        if (!islandBodies_.Reserve(islandBodies_.count + 1) || !islandOde_.Push(ode)) {
            return;
        }
        // Room was reserved above, so this push cannot fail and the two lists stay parallel: the
        // same index names the same body in both.
        islandBodies_.Push(body);
    };
    if (host == nullptr || instance == nullptr) {
        add(fallback);
        return;
    }
    const int32_t n = host->BodyCount(instance);
    for (int32_t i = 0; i < n; ++i) add(host->Body(instance, i));
    // Covers a starting body that the host does not list. If it was listed, its tag makes this
    // call do nothing.
    add(fallback);
    // An instance the list cannot hold is switched all the same (it is not
    // read back).
    const bool listed = islandInstances_.Push(instance);
    SwitchToPhysics(instance, listed);
}

bool MotionWorld::GatherIsland(ModelPartState& start) {
    const int32_t first = islandOde_.count;
    AddInstanceBodies(start.owner != nullptr ? start.owner : start.body->owner, start.body);
    // The list is also the work queue. Bodies added inside the loop raise count and are visited in
    // turn, until no joint leads to a new one.
    for (int32_t i = first; i < islandOde_.count; ++i) {
        PhysicsBody& b = *islandOde_[i];
        const int32_t n = BodyJointCount(b);
        for (int32_t k = 0; k < n; ++k) {
            // Clears the mark that GatherIslandJoints uses to take each joint once.
            if (PhysicsJoint* j = BodyJoint(b, k)) j->tag = 0;
        }
        for (int32_t k = 0; k < n; ++k) {
            PhysicsJoint* j = BodyJoint(b, k);
            if (j == nullptr) continue;
            PhysicsBody* other = JointBody(*j, 0);
            if (other == &b) other = JointBody(*j, 1);
            // A joint without a second body is tied to the static world and leads nowhere. A body
            // already tagged belongs to an island.
            if (other == nullptr || other->tag == passStamp || other->owner == nullptr) continue;
            if ((other->owner->flags & kBodyDetached) != 0) continue;
            // The whole instance joins, so its bodies share an island even where no joint connects
            // them.
            AddInstanceBodies(other->owner->owner, other->owner);
        }
    }
    PendingIsland& island = pending_[pending_.count - 1];
    island.bodyCount = islandOde_.count - first;
    island.instanceCount = islandInstances_.count - island.firstInstance;
    return island.bodyCount > 0;
}

void MotionWorld::GatherIslandJoints(PendingIsland& island) {
    for (int32_t i = island.firstBody; i < island.firstBody + island.bodyCount; ++i) {
        PhysicsBody& b = *islandOde_[i];
        const int32_t n = BodyJointCount(b);
        for (int32_t k = 0; k < n; ++k) {
            PhysicsJoint* j = BodyJoint(b, k);
            // A joint between two island bodies is met from both ends; the mark set below makes
            // the second meeting skip it.
            if (j == nullptr || j->tag != 0) continue;
            PhysicsBody* other = JointBody(*j, 0);
            if (other == &b) other = JointBody(*j, 1);
            if (other != nullptr && other->owner != nullptr &&
                (other->owner->flags & kBodyDetached) != 0) {
                continue;
            }
            j->tag = 1;
            if (!islandJoints_.Push(j)) j->tag = 0;
        }
    }
    island.jointCount = islandJoints_.count - island.firstJoint;
}

// Solves and finishes the pending islands from pendingFrom_ up to, but not including, end.
void MotionWorld::FlushIslands(int32_t end) {
    if (pendingFrom_ >= end) return;
    // ODE steps every island of one call on its own; islands of the same
    // step (and world ERP) share a call, which spares ODE's per-call walk
    // over all bodies of the world. ODE's constraint shuffling draws from
    // one generator, island after island in ODE's order of bodies (newest
    // first): what an island draws depends on the islands solved before it
    // in either way, and matches the one-by-one solve when that order is
    // the walk's.
    const double cfm = pass_ == IslandPass::kSolve ? 0.0 : kCorrectionCfm;
    // Islands that were not prepared count as already grouped, so they are neither solved nor
    // merged with others.
    for (int32_t i = pendingFrom_; i < end; ++i) pending_[i].grouped = !pending_[i].solvable;
    for (int32_t i = pendingFrom_; i < end; ++i) {
        const PendingIsland lead = pending_[i];
        if (lead.grouped) continue;
        // The lead island's own lists, unless others join it (in a copy;
        // when none can be made, each island steps alone).
        PhysicsBody* const* bodies = islandOde_.data + lead.firstBody;
        PhysicsJoint* const* joints = islandJoints_.data + lead.firstJoint;
        int32_t bodyCount = lead.bodyCount;
        int32_t jointCount = lead.jointCount;
        pending_[i].grouped = true;
        int32_t next = i + 1;
        // Looks for a later island with the same settings before copying anything. Steps of 0.02,
        // 0.01 and 0.02 with equal ERP take two solver calls: the first and third together, the
        // second alone.
        while (next < end && (pending_[next].grouped || pending_[next].step != lead.step ||
                              pending_[next].erp != lead.erp)) {
            ++next;
        }
        // Space for all gathered bodies and joints is reserved up front, so the pushes below
        // cannot fail halfway through a group. The minimum of 1 gives the joint list a buffer even
        // when no joint exists.
        if (next < end && groupOde_.Reserve(islandOde_.count) &&
            groupJoints_.Reserve(std::max(islandJoints_.count, 1))) {
            groupOde_.Clear();
            groupJoints_.Clear();
            for (int32_t k = i; k < end; ++k) {
                PendingIsland& island = pending_[k];
                if (k != i &&
                    (island.grouped || island.step != lead.step || island.erp != lead.erp)) {
                    continue;
                }
                island.grouped = true;
                for (int32_t b = 0; b < island.bodyCount; ++b)
                    groupOde_.Push(islandOde_[island.firstBody + b]);
                for (int32_t j = 0; j < island.jointCount; ++j)
                    groupJoints_.Push(islandJoints_[island.firstJoint + j]);
            }
            bodies = groupOde_.data;
            joints = groupJoints_.data;
            bodyCount = groupOde_.count;
            jointCount = groupJoints_.count;
        }
        // ERP and CFM are settings of the whole world, so they are set again for each group.
        dynamics.SetErp(lead.erp);
        dynamics.SetCfm(cfm);
        {
            shell::DynamicsScope scope(shell::kDynamicsLcp);
            dynamics.StepIslandVelocities(bodies, bodyCount, joints, jointCount, lead.step);
        }
        ++stats.solverCalls;
    }
    // Finishing waits until every group is solved and then runs in island order, so the host's
    // calls do not depend on the grouping.
    for (int32_t i = pendingFrom_; i < end; ++i) {
        PendingIsland& island = pending_[i];
        PayOwedSwitches(island);
        if (!island.solvable) continue;
        if (pass_ == IslandPass::kSolve) {
            FinishSolve(island);
        } else {
            FinishCorrection(island);
        }
    }
    pendingFrom_ = end;
}

void MotionWorld::PrepareSolve(PendingIsland& island) {
    GatherIslandJoints(island);
    ModelBody* const* bodies = islandBodies_.data + island.firstBody;
    PhysicsBody* const* odes = islandOde_.data + island.firstBody;
    const int32_t n = island.bodyCount;
    int32_t r = std::max(islandTickLimit, 1);
    for (int32_t i = 0; i < n; ++i) {
        // No body may step past the end of the update: with 8 ticks and counters at 0 and 5, r
        // becomes 3. A finished body leaves 0, or updateTicks + 1 once marked -1, and does not
        // lower r.
        const int32_t left = updateTicks - odes[i]->tickCounter;
        if (left > 0 && left < r) r = left;
    }
    // stepTime spans all updateTicks, so r ticks get the matching share.
    double h = r * stepTime / updateTicks;

    double limit = 1000.0;
    double travel = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        ModelBody& body = *bodies[i];
        // Forces are added while the velocity is still unclamped, so drag is based on the speed
        // the body came in with.
        ApplyForces(*this, body);
        limit = std::min(limit, 0.5 * double(body.shape->bodyRadius));
        travel = std::max(travel, ClampAndTravel(body, h));
    }
    // A step may move a hull point by at most half the smallest radius, unless it is already down
    // to one tick. With limit 0.1, r = 8 and travel 0.25, r drops to 3, and travel to 0.09375.
    if (travel > limit) {
        const int32_t shorter = ShrinkTicks(limit, r, travel);
        travel = travel * shorter / r;
        h = h * shorter / r;
        r = shorter;
    }
    // Joint error reduction is off in this pass; the correction pass repairs position errors, so
    // they add no velocity here.
    for (int32_t k = 0; k < island.jointCount; ++k)
        ApplyJointErp(*islandJoints_[island.firstJoint + k], 0.0, 0.0);
    island.ticks = r;
    island.step = h;
    island.limit = limit;
    island.travel = travel;
    island.erp = 0.0;
    island.solvable = true;
}

void MotionWorld::FinishSolve(PendingIsland& island) {
    ++stats.islandSteps;
    ModelBody* const* bodies = islandBodies_.data + island.firstBody;
    PhysicsBody* const* odes = islandOde_.data + island.firstBody;
    const int32_t n = island.bodyCount;
    int32_t r = island.ticks;
    double h = island.step;
    double limit = island.limit;
    double travel = island.travel;
    // The solve has changed the velocities, so travel is measured again and now also held against
    // the free distance at the contacts. A contact deeper than the radius makes the limit 0 and
    // cuts a moving island to one tick.
    for (int32_t i = 0; i < n; ++i) {
        ModelBody& body = *bodies[i];
        limit = std::min(limit, ContactClearance(*this, body));
        travel = std::max(travel, ClampAndTravel(body, h));
    }
    if (limit < travel) {
        const int32_t shorter = ShrinkTicks(limit, r, travel);
        h = h * shorter / r;
        r = shorter;
    }

    bool allRest = true;
    {
        shell::DynamicsScope scope(shell::kDynamicsUpdate);
        for (int32_t i = 0; i < n; ++i) {
            ModelBody& body = *bodies[i];
            PhysicsBody& ode = *odes[i];
            ode.tag = passStamp;
            IntegrateBody(ode, h * double(ode.stepScale));
            // RestTest stands first so that it runs for every body, as it may also zero the
            // velocity; the other order would skip it after the first restless body.
            allRest = RestTest(ode) && allRest;
            ClearBodyForces(ode);
            // Finished bodies can be drawn into an island through their neighbours, and their
            // counters must stay as they are.
            if (ode.tickCounter >= 0 && ode.tickCounter < updateTicks) {
                ode.tickCounter += r;
                // Update uses this as the tick limit of the next cycle, and 0 ends the loop.
                largestRemaining = std::max(largestRemaining, updateTicks - ode.tickCounter);
            }
            if (host != nullptr && body.owner != nullptr)
                host->InstanceFlags(body.owner) |= kInstanceMoved;
        }
    }
    // An island sleeps as a whole: one restless body keeps all of it awake.
    if (allRest) {
        for (int32_t i = 0; i < n; ++i) bodies[i]->awake = 0;
    }
    if (host != nullptr) {
        for (int32_t i = 0; i < island.instanceCount; ++i) {
            void* instance = islandInstances_[island.firstInstance + i];
            if ((host->InstanceFlags(instance) & kInstanceMoved) == 0) continue;
            host->SyncFromPhysics(instance);
            if (allRest) host->SetPhysicsActive(instance, false);
        }
    }
    for (int32_t k = 0; k < island.jointCount; ++k) {
        PhysicsJoint& j = *islandJoints_[island.firstJoint + k];
        // The factor climbs to 1 with simulated time, so a joint's position error is pulled in
        // gradually.
        j.erpFactor = float(std::min(1.0, double(j.erpFactor) + kErpRampPerSecond * h));
    }
}

void MotionWorld::PrepareCorrection(PendingIsland& island) {
    GatherIslandJoints(island);
    const int32_t n = island.bodyCount;
    // Slots follow the index in the pass-wide list, two to a body: body 5 uses 10 and 11. If the
    // buffer cannot grow, the island stays unsolvable and its velocities are untouched.
    if (!savedVelocities_.Reserve(2 * (island.firstBody + n))) return;
    for (int32_t i = island.firstBody; i < island.firstBody + n; ++i) {
        PhysicsBody& ode = *islandOde_[i];
        // Marks the body as done, so it no longer starts an island in this update, though a
        // neighbour can still bring it in.
        if (ode.tickCounter == updateTicks) ode.tickCounter = -1;
        savedVelocities_[2 * i] = BodyLinearVelocity(ode);
        savedVelocities_[2 * i + 1] = BodyAngularVelocity(ode);
        // Starting from rest, the solver yields just the motion that removes joint and contact
        // errors.
        SetBodyLinearVelocity(ode, {0.0, 0.0, 0.0});
        SetBodyAngularVelocity(ode, {0.0, 0.0, 0.0});
    }
    // Hinge and universal rows read the world's ERP: it carries the
    // island's factor (the smallest, when joints of several ages meet).
    double hingeFactor = 1.0;
    for (int32_t k = 0; k < island.jointCount; ++k) {
        PhysicsJoint& j = *islandJoints_[island.firstJoint + k];
        if (j.kind == PhysicsJointKind::kHinge || j.kind == PhysicsJointKind::kUniversal)
            hingeFactor = std::min(hingeFactor, double(j.erpFactor));
        ApplyJointErp(j, kCorrectionErp, kCorrectionCfm);
    }
    // With a step of 1, the solved velocity equals the displacement, which FinishCorrection
    // applies with the same step.
    island.step = 1.0;
    // With hinge factors of 1 and 0.4, the island runs at 0.4 of kCorrectionErp.
    island.erp = kCorrectionErp * hingeFactor;
    island.solvable = true;
}

void MotionWorld::FinishCorrection(PendingIsland& island) {
    {
        shell::DynamicsScope scope(shell::kDynamicsUpdate);
        for (int32_t i = island.firstBody; i < island.firstBody + island.bodyCount; ++i) {
            ModelBody& body = *islandBodies_[i];
            PhysicsBody& ode = *islandOde_[i];
            ode.tag = passStamp;
            IntegrateBody(ode, 1.0);
            ClearBodyForces(ode);
            // The real velocities return after the pose has moved, so the correction adds no speed
            // to later steps.
            SetBodyLinearVelocity(ode, savedVelocities_[2 * i]);
            SetBodyAngularVelocity(ode, savedVelocities_[2 * i + 1]);
            if (host != nullptr && body.owner != nullptr)
                host->InstanceFlags(body.owner) |= kInstanceMoved;
        }
    }
    if (host == nullptr) return;
    void* current = nullptr;
    double currentOrder = 0.0;
    for (int32_t i = 0; i < island.instanceCount; ++i) {
        void* instance = islandInstances_[island.firstInstance + i];
        if ((host->InstanceFlags(instance) & kInstanceMoved) == 0) continue;
        host->SyncFromPhysics(instance);
        double order = 0.0;
        if (!host->DriverOrder(instance, order) || !host->HoldsRagdollJoints(instance)) continue;
        // The first instance found is just remembered, so one on its own freezes nothing.
        if (current == nullptr) {
            current = instance;
            currentOrder = order;
            continue;
        }
        // From the second instance on, the one with the lowest order so far is frozen each time.
        // Orders 2, 3, 1 freeze the first instance and later the third.
        if (order < currentOrder) {
            current = instance;
            currentOrder = order;
        }
        const int32_t count = host->BodyCount(current);
        for (int32_t b = 0; b < count; ++b) {
            if (ModelBody* body = host->Body(current, b)) {
                body->frozen = 1;
                body->awake = 0;
            }
        }
    }
}

void MotionWorld::Update(double dt) {
    // The negated test also turns away a NaN dt, which would otherwise stay in the accumulator.
    if (!dynamics.IsCreated() || !(dt > 0.0)) return;
    accumulator = std::min(accumulator + dt, kMaxAccumulatedTime);
    // The fraction of a tick stays behind for the next call. At 50 ticks per second, 0.05 s would
    // give 2 ticks and leave 0.01 s.
    const int32_t ticks = int32_t(accumulator * kTicksPerSecond);
    updateTicks = ticks;
    if (ticks == 0) return;
    stepTime = double(float(double(ticks) / kTicksPerSecond));

    int64_t frequency = 0, started = 0;
    ReadPerfFrequency(&frequency);
    ReadPerfCounter(&started);
    shell::DynamicsScope total(shell::kDynamicsTotal);

    if (bodyGroup != nullptr) {
        for (GeometryShape* s = bodyGroup->head; s != nullptr; s = s->listNext) {
            ModelBody* body = ModelPartState::FromShape(s)->body;
            // Also lifts the -1 left by the previous update, so awake bodies can start islands
            // again.
            if (body != nullptr && body->odeBody != nullptr) body->odeBody->tickCounter = 0;
        }
    }
    islandTickLimit = ticks;
    for (;;) {
        ++stats.cycles;
        CollectContacts();
        AttachContacts(0);
        // A new stamp makes every tag of the previous pass stale at once, without a walk over the
        // bodies.
        ++passStamp;
        largestRemaining = 0;
        RunPass(IslandPass::kSolve);
        DetachContacts();

        // The solve has moved the bodies, so the correction needs contacts from the new poses.
        CollectContacts();
        AttachContacts(1);
        ++passStamp;
        RunPass(IslandPass::kCorrect);
        DetachContacts();

        // The next cycle steps no further than the body that lags most; 0 means no stepped body
        // has ticks left.
        islandTickLimit = largestRemaining;
        if (islandTickLimit == 0) break;
        int64_t now = 0;
        ReadPerfCounter(&now);
        // Checked after a full cycle, so at least one runs however small the budget is.
        if (double(now - started) > cycleBudgetSeconds * double(frequency)) break;
    }
    // The whole step is taken off even when the budget ended the loop early, so ticks left undone
    // are not carried over.
    accumulator -= stepTime;
}

}  // namespace geometry
