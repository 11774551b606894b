// The physics bodies of a model instance: binding the body records, making
// their rigid bodies and joints in the scene's motion world, putting them at
// the pose, switching physics on and off, reading the poses back, impulses,
// and removal.
//
// ODE ends the process on misuse, so every value from the skeleton block is
// checked before it reaches the wrappers: shapes with a mass, radius or edge
// that is not a positive finite number add nothing, a body without a valid
// shape gets no rigid body, and a body joint with a zero axis, both ends on
// one body or an end outside the bodies is left out (reported once per
// model).
#include <cmath>
#include <cstdio>
#include <new>

#include "geometry/model_part_state.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/ode_world.h"
#include "geometry/shape_mesh_block.h"
#include "model/body/impulse_record.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/log_hook.h"

namespace model {

namespace {

// Rest thresholds of the bodies' linear and angular speeds; models of many
// bodies settle sooner with the larger ones.
constexpr double kRestThreshold = 0.5;
// Compared with a strict greater-than: a model of exactly 10 bodies still rests at 0.5, and one of
// 11 takes 4.0.
constexpr double kManyBodiesRestThreshold = 4.0;
constexpr int32_t kManyBodies = 10;
// With a step count of 0, ODE judges idleness by time alone, so a body is put to sleep after
// kRestSeconds below both thresholds.
constexpr int32_t kRestSteps = 0;
constexpr double kRestSeconds = 3.0;
// The body radius of a body's shape in the geometry tree.
constexpr float kBodyShapeRadius = 0.1f;
// The error-reduction factor a universal joint starts from; the motion
// world ramps it up as the joint is stepped.
constexpr float kUniversalErpFactor = 0.01f;
// Passes over the body joints that measure distances from the hit body,
// and the spin share by distance (0, 1, 2; none beyond).
constexpr int32_t kImpulseDistancePasses = 4;
constexpr double kSpinShare[3] = {1.0, 1.0, 0.5};

Vector3d Point(const float (&p)[3]) {
    return {double(p[0]), double(p[1]), double(p[2])};
}
Vector3d Point(const Vector3f& p) {
    return {double(p.x), double(p.y), double(p.z)};
}
Vector3f ToFloat(const Vector3d& p) {
    return {float(p.x), float(p.y), float(p.z)};
}
Vector3d Cross(const Vector3d& a, const Vector3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
bool Finite(const Vector3d& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
// Zero is refused as well as negatives; the isfinite test is there for infinity, which would pass
// the comparison.
bool Positive(float v) {
    return std::isfinite(v) && v > 0.0f;
}

// t applied to p, in doubles throughout.
Vector3d Apply(const Transform3d& t, const Vector3d& p) {
    Vector3d out;
    t.axes.MultiplyVector(p, out);
    return {out.x + t.translation.x, out.y + t.translation.y, out.z + t.translation.z};
}

// a after b, in doubles throughout.
Transform3d Compose(const Transform3d& a, const Transform3d& b) {
    Transform3d out;
    // The axes of b are directions and take only a's axes; its translation is a point, so it goes
    // through Apply and picks up a's translation too.
    a.axes.MultiplyVector(b.axes.axisX, out.axes.axisX);
    a.axes.MultiplyVector(b.axes.axisY, out.axes.axisY);
    a.axes.MultiplyVector(b.axes.axisZ, out.axes.axisZ);
    out.translation = Apply(a, b.translation);
    return out;
}

bool FiniteRows(const float (&m)[12]) {
    for (const float v : m)
        if (!std::isfinite(v)) return false;
    return true;
}

// ODE's rotation rows (3 x 4) of a basis whose axes are its columns.
void ToOdeRows(const Basis3d& b, double r[12]) {
    // Each axis becomes a column: axisX.y lands in r[4] and axisY.x in r[1]. The fourth entry of
    // each row is padding. SyncFromPhysics reads the same layout back, so both must change
    // together.
    const Vector3d* axes[3] = {&b.axisX, &b.axisY, &b.axisZ};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const Vector3d& axis = *axes[col];
            r[4 * row + col] = row == 0 ? axis.x : row == 1 ? axis.y : axis.z;
        }
        r[4 * row + 3] = 0.0;
    }
}

void StoreFloat(const Vector3d& v, Vector3f& out) {
    out = {float(v.x), float(v.y), float(v.z)};
}

void StoreFloat(const Transform3d& t, Transform34f& out) {
    StoreFloat(t.axes.axisX, out.axes.axisX);
    StoreFloat(t.axes.axisY, out.axes.axisY);
    StoreFloat(t.axes.axisZ, out.axes.axisZ);
    StoreFloat(t.translation, out.translation);
}

// The transform is checked together with the mass because one NaN there would spread into the
// body's summed mass. A kind other than sphere or box is refused.
bool ValidShape(const BodyShape& shape) {
    if (!Positive(shape.mass) || !FiniteRows(shape.transform)) return false;
    if (shape.kind == kBodyShapeSphere) return Positive(shape.radius);
    if (shape.kind == kBodyShapeBox)
        return Positive(shape.edges[0]) && Positive(shape.edges[1]) && Positive(shape.edges[2]);
    return false;
}

// Puts the ODE body at a joint pose: its rotation (made orthonormal, for
// ODE's quaternion) and the pose applied to the centre offset.
void PlaceAtPose(ModelBody& body, const Transform3d& pose) {
    // Only the rotation uses the orthonormal copy; the position comes from the pose as given, so
    // any scale in it still stretches the centre offset. If the axes can't be made orthonormal,
    // the ODE body stays where it was.
    Transform3d unit = pose;
    if (!Orthonormalize(unit)) return;
    double r[12];
    ToOdeRows(unit.axes, r);
    SetBodyRotation(*body.odeBody, r);
    SetBodyPosition(*body.odeBody, Apply(pose, Point(body.centreOffset)));
}

}  // namespace

// Makes one ModelBody per skeleton record, in record order. Body joints name their ends by that
// index, so when memory runs out the method stops rather than skipping a record, and the bodies
// already bound keep their right indices.
void ModelInstance::BindBodyRecords() {
    const SkeletonView skeleton = SkeletonView::Of(element);
    for (int32_t i = 0; i < skeleton.BodyCount(); ++i) {
        auto* body = new (std::nothrow) ModelBody;
        if (body == nullptr) return;
        // The array did not take the pointer, so the body is still owned here and has to be freed.
        if (bodies.Add(body) < 0) {
            delete body;
            return;
        }
        body->owner = this;
        const BodyDefinition* definition = skeleton.Body(i);
        bool shaped = false;
        // The first SphereCount() records are plain spheres: they take their joint from the sphere
        // and are given no definition here. CreateRigidBodies and ChooseMainBody test for a
        // missing definition and pass over such bodies.
        if (i < skeleton.SphereCount()) {
            body->sphere = skeleton.Sphere(i);
            body->joint = body->sphere->joint;
        } else {
            body->definition = definition;
            body->joint = definition->joint;
            shaped = definition->shapes.count > 0;
            // A failed allocation is tolerated: the body is kept without a shape, which is why
            // RemoveBodies tests the shape pointer before using it.
            if (auto* state = new (std::nothrow) ModelPartState) {
                state->owner = this;
                if (const auto* mesh = definition->shapeMesh.Get<const ShapeMeshBlock>()) {
                    state->shape.triangleMesh = &mesh->mesh;
                    state->shape.meshIndex = &mesh->index;
                }
                state->part = definition->part;
                state->collisionFlags = definition->shapeFlags;
                // The shape points into the body instead of holding a copy, so ComputePartMatrix
                // moves the shape by rewriting partMatrix. The body must therefore outlive its
                // shape state.
                state->shape.transform = &body->partMatrix;
                state->bodyRadius = kBodyShapeRadius;
                state->body = body;
                body->shape = state;
            }
            body->InitArrays();
        }
        if (type != nullptr) {
            const TypeSetting& setting = shaped ? type->shapedBodySetting : type->bodySetting;
            // The range test keeps the conversion defined, since a float beyond the int32_t range
            // has no valid result. A setting of 3.7 becomes level 3; one of 3e9 is ignored and the
            // level stays as it was.
            if (setting.kind == kSettingNumber && std::isfinite(setting.value) &&
                std::fabs(setting.value) < 2e9f)
                body->level = int32_t(setting.value);
        }
    }
}

// Gives a rigid body to each body that has valid shapes, a valid joint and none yet. Bodies that
// already own one are kept and count towards the result, so a repeated call is harmless and still
// returns true. A body that fails is skipped without stopping the others.
bool ModelInstance::CreateRigidBodies() {
    MotionWorld* world = scene != nullptr ? scene->Physics() : nullptr;
    if (world == nullptr || evaluator == nullptr) return false;
    const double threshold = bodies.count > kManyBodies ? kManyBodiesRestThreshold : kRestThreshold;
    bool made = false;
    for (ModelBody* body : bodies) {
        const BodyDefinition* definition = body->definition;
        if (definition == nullptr || definition->shapes.count == 0) continue;
        if (body->odeBody != nullptr) {
            made = true;
            continue;
        }
        if (body->joint < 0 || body->joint >= evaluator->JointCount()) continue;
        // Each shape's mass in the joint's frame: the shape's transform
        // after the rigid inverse of the joint's rest transform.
        const Transform3d& fromModel = evaluator->RigidInverseRest(body->joint);
        // The shapes are summed in the joint's frame, so the result does not depend on the current
        // pose and stays fixed to the joint as it moves.
        BodyMass total;
        MassZero(total);
        for (const BodyShape& shape : definition->shapes) {
            if (!ValidShape(shape)) continue;
            BodyMass mass;
            const bool sized = shape.kind == kBodyShapeSphere
                                   ? MassSphereTotal(mass, shape.mass, shape.radius)
                                   : MassBoxTotal(mass, shape.mass, shape.edges[0], shape.edges[1],
                                                  shape.edges[2]);
            if (!sized) continue;
            const Transform3d local = Compose(fromModel, TransformFromRows(shape.transform));
            double r[12];
            ToOdeRows(local.axes, r);
            if (!MassRotate(mass, r) || !MassTranslate(mass, local.translation)) continue;
            MassAdd(total, mass);
        }
        // Written as a negation so that a NaN mass is skipped too, along with the zero left when
        // no shape was valid.
        if (!(total.mass > 0.0)) continue;
        const Vector3d centre = total.centre;
        // ODE wants the centre of mass at the body's origin, so the mass is shifted back by its
        // own centre. Masses of 1 at x = 0 and 3 at x = 2 have their centre at 1.5 and are moved
        // by -1.5; centreOffset keeps the 1.5, which PlaceAtPose adds and SyncFromPhysics takes
        // off again.
        if (!MassTranslate(total, {-centre.x, -centre.y, -centre.z}) || !IsValidBodyMass(total))
            continue;
        PhysicsBody* ode = world->CreateBody(*body);
        if (ode == nullptr) continue;
        if (!SetBodyMass(*ode, total)) {
            world->DestroyBody(*body);
            continue;
        }
        SetRestThresholds(*ode, threshold, threshold);
        SetAutoDisableSteps(*ode, kRestSteps);
        SetAutoDisableTime(*ode, kRestSeconds);
        body->centreOffset = ToFloat(centre);
        body->localCentre = ToFloat(Apply(evaluator->RestTransform(body->joint), centre));
        made = true;
    }
    return made;
}

// Makes the rigid bodies, then places them. While physics is off, ResetBodiesToPose only refreshes
// the part matrices and returns, so the joints wait until SetPhysicsActive calls it again.
void ModelInstance::StartPhysicsBodies() {
    if (bodies.count == 0) return;
    if (CreateRigidBodies()) flags = (flags & ~kModelFixedRoot) | kModelHasBodies;
    ResetBodiesToPose();
}

// The flag is raised at the end of the first full ResetBodiesToPose, not here, so that pass logs
// each bad joint it meets and later passes stay silent. The id is printed with an explicit length,
// and snprintf cuts a long line to the buffer.
void ModelInstance::ReportBodyJoint(int32_t index, const char* why) {
    if (bodyJointsReported_) return;
    char line[160];
    snprintf(line, sizeof(line), "body joint %d of \"%.*s\" left out: %s", int(index),
             int(id.Length()), id.Data(), why);
    LogLine(kLogError, line);
}

// Rebuilds the body joints and puts the rigid bodies at the current pose. The part matrices are
// brought up to date first, even when the method then returns false because physics is off, the
// model is not placed, or there is no world, evaluator or body.
bool ModelInstance::ResetBodiesToPose() {
    if (handler != nullptr)
        handler->UpdatePartMatrices();
    else
        UpdatePartMatrices();
    MotionWorld* world = scene != nullptr ? scene->Physics() : nullptr;
    if ((flags & kModelPhysicsActive) == 0 || bodies.count == 0 || (flags & kModelNotPlaced) != 0 ||
        world == nullptr || evaluator == nullptr)
        return false;
    // Joints of an earlier reset have to go first, or the same two bodies would end up held by two
    // sets of constraints.
    DestroyJointSet(jointGroup);
    jointGroup = nullptr;

    // The joints are made at the rest pose, where the skeleton block's
    // anchors and axes hold; then the bodies move to the current pose.
    const auto posed = [this](const ModelBody* body) {
        return body->odeBody != nullptr && body->joint >= 0 &&
               body->joint < evaluator->JointCount();
    };
    for (ModelBody* body : bodies) {
        if (!posed(body)) continue;
        PlaceAtPose(*body, evaluator->RestTransform(body->joint));
        // A frozen body is still placed, but only an impulse unfreezes and wakes it.
        if (body->frozen == 0) body->awake = 1;
    }
    const SkeletonView skeleton(Skeleton());
    if (skeleton.BodyJointCount() > 0) jointGroup = world->dynamics.CreateJointSet();
    for (int32_t i = 0; jointGroup != nullptr && i < skeleton.BodyJointCount(); ++i) {
        const runtime::BodyJoint* j = skeleton.BodyJointAt(i);
        // An end of -1 marks a joint to be passed over silently; any other index outside the array
        // is reported as bad data.
        if (j->firstBody == -1 || j->secondBody == -1) continue;
        if (j->firstBody < 0 || j->firstBody >= bodies.count || j->secondBody < 0 ||
            j->secondBody >= bodies.count) {
            ReportBodyJoint(i, "a body outside the model's bodies");
            continue;
        }
        if (j->firstBody == j->secondBody) {
            ReportBodyJoint(i, "both ends on one body");
            continue;
        }
        ModelBody* first = bodies[j->firstBody];
        ModelBody* second = bodies[j->secondBody];
        if (first->odeBody == nullptr || second->odeBody == nullptr) continue;
        const Vector3d axis = Point(j->axis);
        const Vector3d anchor = Point(j->anchor);
        // Equal second stops leave no travel about the second axis, so one axis is enough: stops
        // of 0 and 0 make a hinge, while -0.5 and 0.5 make a universal joint.
        const bool hinge = j->secondLowStop == j->secondHighStop;
        const Vector3d secondAxis = Cross(axis, Point(j->direction));
        if (!Finite(axis) || axis.LengthSquared() <= 0.0 || !Finite(anchor)) {
            ReportBodyJoint(i, "no axis");
            continue;
        }
        // The cross product vanishes when the direction is parallel to the axis, which would leave
        // a universal joint without its second axis. Axis (0, 0, 1) with direction (1, 0, 0) gives
        // (0, 1, 0). A hinge never uses it, so it isn't checked there.
        if (!hinge && (!Finite(secondAxis) || secondAxis.LengthSquared() <= 0.0)) {
            ReportBodyJoint(i, "no second axis");
            continue;
        }
        PhysicsJoint* joint = world->dynamics.CreateSetJoint(
            *jointGroup, hinge ? PhysicsJointKind::kHinge : PhysicsJointKind::kUniversal);
        // The second body is attached first and the axis below is negated. Each of these flips the
        // sign of a hinge's angle, so they cancel; changing just one would make the low and high
        // stops trade sides.
        if (joint == nullptr || !AttachJoint(*joint, second->odeBody, first->odeBody)) continue;
        // ODE stores anchor and axes relative to the attached bodies as they stand now. They must
        // be set after the attachment and before the bodies leave the rest pose, which also makes
        // the rest pose the zero from which the stops are measured.
        SetJointAnchor(*joint, anchor);
        SetJointAxis(*joint, 1, {-axis.x, -axis.y, -axis.z});
        SetJointParam(*joint, kJointLowStop, j->lowStop);
        SetJointParam(*joint, kJointHighStop, j->highStop);
        if (!hinge) {
            SetJointAxis(*joint, 2, secondAxis);
            SetJointParam(*joint, kJointLowStop2, j->secondLowStop);
            SetJointParam(*joint, kJointHighStop2, j->secondHighStop);
            joint->erpFactor = kUniversalErpFactor;
        }
    }
    bodyJointsReported_ = true;
    for (ModelBody* body : bodies) {
        if (!posed(body)) continue;
        PlaceAtPose(*body, evaluator->Joints()[body->joint]);
        body->flags |= kBodyDynamic;
    }
    ChooseMainBody();
    if (handler != nullptr) handler->AfterBodiesPlaced();
    return true;
}

// Picks the shaped, attached body whose joint is the fewest parent steps from the root. Ties go to
// the earlier body: depths 2, 1, 1 choose the second. With no candidate, mainBody and rootOffset
// stay as they were.
void ModelInstance::ChooseMainBody() {
    const SkeletonView skeleton(Skeleton());
    ModelBody* best = nullptr;
    int32_t fewest = 0;
    for (ModelBody* body : bodies) {
        if ((body->flags & kBodyDetached) != 0 || body->definition == nullptr ||
            body->definition->shapes.count == 0)
            continue;
        // The load check makes every parent chain end at a root.
        int32_t steps = 0;
        for (int32_t j = body->joint; j != 0 && j != -1; j = skeleton.Parent(j)) ++steps;
        if (best == nullptr || steps < fewest) {
            best = body;
            fewest = steps;
        }
    }
    if (best == nullptr) return;
    mainBody = best;
    const Transform3d* joint = JointTransform(best->joint);
    if (joint == nullptr) return;
    Transform3d offset;
    offset.SetInverse(*joint);
    // Stores the root as seen from the main joint, so that the joint's pose composed with
    // rootOffset gives the root again. With the joint at y = 1 and the root at y = 0 the offset is
    // -1; when the body has dropped to 0.4, SyncFromPhysics puts the root at -0.6.
    rootOffset.FromDouble(Compose(offset, *RootTransform()));
}

void ModelInstance::UpdatePartMatrices() {
    for (ModelBody* body : bodies) {
        const Transform3d* joint = JointTransform(body->joint);
        if (joint == nullptr) continue;
        ToScaledTransform(*body, *joint);
        ComputePartMatrix(*body);
    }
}

// Works from the stored worldTransform and does not read the joints again, unlike
// UpdatePartMatrices.
void ModelInstance::RefreshPartMatrices() {
    for (ModelBody* body : bodies) ComputePartMatrix(*body);
}

void ModelInstance::ToScaledTransform(ModelBody& body, const Transform3d& joint) {
    Transform3d t = joint;
    Basis3d unit;
    unit.SetScaledIdentity(1.0);
    OrthonormalizeScaled(t, evaluator != nullptr ? evaluator->RootScale() : 1.0, unit);
    body.worldTransform.FromDouble(t);
}

// Combines the joint's world transform with the inverse of its rest transform, so the matrix
// carries only the movement away from rest: a joint resting at x = 2 and now at x = 5 gives a
// shift of 3.
void ModelInstance::ComputePartMatrix(ModelBody& body) {
    if (evaluator == nullptr || body.joint < 0 || body.joint >= evaluator->JointCount()) return;
    Transform3d world;
    world.FromFloat(body.worldTransform);
    world.ComposeToFloat(evaluator->RigidInverseRest(body.joint), body.partMatrix);
}

// Does nothing when the state already matches, when there are no bodies, or while models are
// linked. Switching on can also fail, so callers must read the flag again afterwards, as
// ApplyImpulse does.
void ModelInstance::SetPhysicsActive(bool active) {
    if (((flags & kModelPhysicsActive) != 0) == active || bodies.count == 0 ||
        insertedLinks.count > 0 || linkedModels.count > 0)
        return;
    if (active) {
        // The flag has to be up before the bodies are placed, because ResetBodiesToPose returns
        // early without it.
        flags |= kModelPhysicsActive;
        if (handler != nullptr) handler->OnPhysicsToggle(0);
        // Here the rigid bodies were put off until physics is first needed; clearing the flag
        // makes later activations go straight to the reset.
        if ((flags & kModelBodiesOnPhysics) != 0) {
            flags &= ~kModelBodiesOnPhysics;
            StartPhysicsBodies();
        } else {
            ResetBodiesToPose();
        }
        RefreshQueryParts();
        for (ModelBody* body : bodies) body->InitArrays();
    } else {
        flags &= ~kModelPhysicsActive;
        if (handler != nullptr) handler->OnPhysicsToggle(1);
        for (ModelBody* body : bodies) {
            body->FreeArrays();
            // The rigid bodies are kept for the next activation, so their speeds are cleared;
            // otherwise the old motion would resume then.
            if (body->odeBody != nullptr) {
                SetBodyLinearVelocity(*body->odeBody, {0.0, 0.0, 0.0});
                SetBodyAngularVelocity(*body->odeBody, {0.0, 0.0, 0.0});
            }
            body->awake = 0;
        }
    }
    // Without a single rigid body nothing could drive the model, so the active flag is taken back.
    for (const ModelBody* body : bodies)
        if (body->odeBody != nullptr) return;
    flags &= ~kModelPhysicsActive;
}

// Reads the rigid bodies back into the skeleton, undoing what PlaceAtPose did, then moves the root
// along with the main body. Detached bodies are left out.
void ModelInstance::SyncFromPhysics() {
    flags = (flags & ~kModelBodiesUnsynced) | kModelMoved;
    Transform3d mainPose;
    bool mainPosed = false;
    for (ModelBody* body : bodies) {
        const PhysicsBody* ode = body->odeBody;
        if (ode == nullptr || (body->flags & kBodyDetached) != 0 || evaluator == nullptr ||
            body->joint < 0 || body->joint >= evaluator->JointCount())
            continue;
        double r[12];
        BodyRotation(*ode, r);
        const Vector3d position = BodyPosition(*ode);
        Transform3d pose;
        pose.axes.axisX = {r[0], r[4], r[8]};
        pose.axes.axisY = {r[1], r[5], r[9]};
        pose.axes.axisZ = {r[2], r[6], r[10]};
        Vector3d centre;
        // The ODE position is the centre of mass, so the rotated offset comes off to find the
        // joint: an unrotated body at y = 5 with an offset of 1 has its joint at y = 4.
        pose.axes.MultiplyVector(Point(body->centreOffset), centre);
        pose.translation = {position.x - centre.x, position.y - centre.y, position.z - centre.z};
        evaluator->SetJointPose(body->joint, pose, body->partMatrix);
        StoreFloat(pose, body->worldTransform);
        if (body == mainBody) {
            mainPose = pose;
            mainPosed = true;
        }
    }
    // Without a main body that was read in this pass, the root keeps its transform.
    if (mainPosed) {
        Transform3d offset;
        offset.FromFloat(rootOffset);
        evaluator->SetRootTransform(Compose(mainPose, offset));
    }
    UpdateLinkSources();
    RefreshPartGeometry();
    if (handler != nullptr) handler->OnPhysicsToggle(2);
}

// Spreads push and lift over the bodies by mass, and the spin by distance from the hit body along
// the body joints. Physics is switched on first, and nothing happens if that fails.
void ModelInstance::ApplyImpulse(const ImpulseRecord& impulse) {
    SetPhysicsActive(true);
    if ((flags & kModelPhysicsActive) == 0) return;
    const auto pushed = [](const ModelBody* body) {
        return body->odeBody != nullptr && (body->flags & kBodyDetached) == 0;
    };
    double total = 0.0;
    for (const ModelBody* body : bodies)
        if (pushed(body)) total += BodyMassValue(*body->odeBody);
    if (!(total > 0.0)) return;

    // The hit body: the nearest body up the joint chain, else the main one.
    int32_t hit = -1;
    const SkeletonView skeleton(Skeleton());
    // Climbs from the joint hit towards the root until a joint carries a usable body. A joint of
    // -1 skips the climb, and the step limit ends it even on a chain that loops.
    for (int32_t j = impulse.joint, steps = 0; j != -1 && hit < 0 && steps <= skeleton.JointCount();
         j = skeleton.Parent(j), ++steps) {
        for (int32_t b = 0; b < bodies.count && hit < 0; ++b)
            if (pushed(bodies[b]) && bodies[b]->joint == j) hit = b;
    }
    for (int32_t b = 0; b < bodies.count && hit < 0; ++b)
        if (bodies[b] == mainBody) hit = b;

    // Body-joint steps from the hit body, -1 for none.
    baseArray<int32_t> distance;
    if (distance.Grow(bodies.count) < 0) return;
    for (int32_t& d : distance) d = -1;
    if (hit >= 0) distance[hit] = 0;
    // A distance set in one pass is seen by later records of the same pass. With body 0 hit,
    // records 0-1, 1-2 settle in one pass, but 1-2, 0-1 need two. Bodies not reached stay at -1
    // and get no spin.
    for (int32_t pass = 0; pass < kImpulseDistancePasses; ++pass) {
        for (int32_t i = 0; i < skeleton.BodyJointCount(); ++i) {
            const runtime::BodyJoint* j = skeleton.BodyJointAt(i);
            const int32_t a = j->firstBody, b = j->secondBody;
            if (a < 0 || b < 0 || a >= bodies.count || b >= bodies.count) continue;
            if (distance[a] >= 0 && distance[b] < 0)
                distance[b] = distance[a] + 1;
            else if (distance[b] >= 0 && distance[a] < 0)
                distance[a] = distance[b] + 1;
        }
    }

    const Vector3d push = Point(impulse.pushDirection);
    const Vector3d spin = Point(impulse.spinDirection);
    const double pushStrength = impulse.pushStrength;
    const double spinStrength = impulse.spinStrength;
    const double lift = impulse.lift;
    for (int32_t b = 0; b < bodies.count; ++b) {
        ModelBody* body = bodies[b];
        if (!pushed(body)) continue;
        body->frozen = 0;
        body->awake = 1;
        PhysicsBody& ode = *body->odeBody;
        // The shares add up to 1, so the bodies together receive the whole push and lift: 2 of a
        // total mass of 10 takes a fifth.
        const double share = BodyMassValue(ode) / total;
        const int32_t d = distance[b];
        const double f = d >= 0 && d < 3 ? kSpinShare[d] : 0.0;
        ImpulseAccumulator accumulator;
        accumulator.Zero();
        accumulator.AddForce({push.x * pushStrength * share, push.y * pushStrength * share,
                              push.z * pushStrength * share});
        accumulator.AddForce({0.0, lift * share, 0.0});
        // Applied against the spin direction at the hit point rather than at the centre, so it
        // turns the body as well. It goes by distance alone and not by mass share.
        accumulator.AddForceAtPoint(
            {-spin.x * spinStrength * f, -spin.y * spinStrength * f, -spin.z * spinStrength * f},
            Point(impulse.point), BodyPosition(ode));
        accumulator.Apply(ode);
    }
}

// Frees the bodies and what hangs on them, undoing links before memory: the world forgets the
// instance and the joints go while the bodies still exist, then each body drops its rigid body,
// contacts and shape.
void ModelInstance::RemoveBodies() {
    MotionWorld* world = scene != nullptr ? scene->Physics() : nullptr;
    if (world != nullptr && bodies.count > 0) world->ForgetInstance(this);
    DestroyJointSet(jointGroup);
    jointGroup = nullptr;
    for (ModelBody* body : bodies) {
        if (body->odeBody != nullptr) {
            // Without its world the ODE body went with that world.
            if (world != nullptr) world->DestroyBody(*body);
            body->odeBody = nullptr;
        }
        for (MotionContactNode* n = body->contactHead; n != nullptr; n = n->next)
            MotionContact::Unlink(*n);
        if (ModelPartState* state = body->shape) {
            // A shape still listed in the geometry tree must leave it before it is freed, or the
            // tree would keep a dangling entry.
            if (state->shape.IsListed()) state->shape.Unlink();
            delete state;
        }
        delete body;
    }
    bodies.clear();
    mainBody = nullptr;
}

}  // namespace model
