// How a character's root moves: the per-frame root step from steering,
// animation root motion, launch, gravity and ground contact; the height
// and heading queries; turning in place.

#include <cmath>

#include "character/character.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "geometry/physics/model_body.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/ode_world.h"
#include "model/instance/model_instance.h"
#include "runtime/content/model_data.h"

namespace character {

namespace {

// Either flag is enough to switch root motion off and to make GetEyeHeight ask the model instead
// of the skeleton.
constexpr uint32_t kModelInPhysics = kModelPhysicsActive | kModelRagdoll;
// Action flag of a mode: the character falls.
constexpr uint32_t kModeFalls = 0x200;
// Character flag that keeps root motion off in the state form.
constexpr uint32_t kCharacterNoRootMotion = 0x10;
// Movement bits: root motion on (mode form), steering allowed.
constexpr uint32_t kMoveRootMotion = 0x20;
constexpr uint32_t kMoveSteer = 0x10;
// Vectors this short (squared) have no heading.
constexpr float kShortestHeading = 0.01f;
// Air time that a push by an external velocity leaves behind: the drift
// dies away (exp(-10)).
constexpr double kPushedAirTime = 5.0;
// Air time after which a character touching nothing falls in mode 1.
constexpr double kFreeFallAfter = 0.2;
// Held this long, a landing counts as landed.
constexpr double kLandedAfter = 0.3;
// Ground this far below resets the near-ground time.
constexpr float kFarGround = -1.2f;
// The ground probe starts this far above the eye sphere's joint.
constexpr double kProbeLift = 1.0;

// An exact test without tolerance: the smallest external velocity counts as a push in
// IntegrateFall.
bool IsZero(const Vector3f& v) {
    return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f;
}

Vector3f ToFloat(const Vector3d& v) {
    return {float(v.x), float(v.y), float(v.z)};
}

}  // namespace

// Clears times, distances and steps and returns to mode 1. The state flags, the external velocity
// and the walkable mark are left as they are.
void CharacterAnimState::ResetMotion() {
    airTime = 0.0;
    nearGroundTime = 0.0;
    rootMotionTime = 0.0;
    descent = 0.0f;
    rootMotionMode = 1;
    groundOffset = 0.0f;
    launchDirection = {0.0f, 0.0f, 0.0f};
    rootStep = {0.0f, 0.0f, 0.0f};
    fallCap = 0.0f;
    physicsValues[0] = physicsValues[1] = physicsValues[2] = 0.0f;
}

// True guarantees a model, and the callers below read model->flags on the strength of it. Without
// a package the mode form applies. In the state form the current mode must exist and have the
// falling flag; any form other than these two is always on.
bool Character::RootMotionEnabled() const {
    if (model == nullptr || (model->flags & kModelInPhysics) != 0) return false;
    const int32_t form = package != nullptr ? package->stateTableForm : kModeForm;
    if (form == kStateForm) {
        if ((characterFlags & kCharacterNoRootMotion) != 0 || package->modes.count == 0)
            return false;
        if (currentMode < 0 || currentMode >= package->modes.count) return false;
        return (package->modes[currentMode].actionFlags & kModeFalls) != 0;
    }
    if (form == kModeForm) return (state.movementBits & kMoveRootMotion) != 0;
    return true;
}

ModelBody* Character::EyeSphereBody() const {
    if (model == nullptr || package == nullptr) return nullptr;
    const int32_t i = package->eyeSphere;
    return i >= 0 && i < model->bodies.count ? model->bodies[i] : nullptr;
}

bool Character::EyeSphereHasContacts() const {
    const ModelBody* body = EyeSphereBody();
    return body != nullptr && body->contactHead != nullptr;
}

bool Character::GetTurnAndSpeed(double dt, Vector3f& out) {
    // On false, out isn't written, so the caller must test the result.
    if ((animState.flags & (kAnimSteerAir | kAnimSteerLand)) == 0 &&
        (state.movementBits & kMoveSteer) == 0)
        return false;
    Vector3f input = {0.0f, 0.0f, 0.0f};
    // The input is cleared again on failure, in case the call wrote to it. A valid path not yet
    // arrived then forces full forward input, whatever was read, but leaves the sideways part.
    if (!GetInputMotion(input)) input = {0.0f, 0.0f, 0.0f};
    if (path.valid != 0 && path.arrived == 0) input.z = 1.0f;
    const Transform3d& root = anim.RootTransform();
    // The length of one step: an air speed of 4 over 0.05 s gives 0.2. With input (0, 0, 1) and a
    // root Z axis of (1, 0, 0) the result is (0.2, 0, 0).
    const float k = float(double(state.airSpeed) * dt);
    const Vector3f x = ToFloat(root.axes.axisX);
    const Vector3f z = ToFloat(root.axes.axisZ);
    out = {k * (input.x * x.x + input.z * z.x), k * (input.x * x.y + input.z * z.y),
           k * (input.x * x.z + input.z * z.z)};
    return true;
}

// Despite the name, this gives the height of the eye sphere's lowest point: a joint at 1.6 with
// radius 0.3 gives 1.3. Without a usable sphere it takes the first joint's height, or the root's,
// plus the package's root height.
float Character::GetEyeHeight() {
    if (model == nullptr) return 0.0f;
    if ((model->flags & kModelInPhysics) != 0) return model->GetBaseHeight();
    const int32_t eye = package != nullptr ? package->eyeSphere : -1;
    if (eye < 0 || eye >= package->spheres.count || anim.JointCount() == 0) {
        const double y = anim.JointCount() > 0 ? anim.Joints()[0].translation.y
                                               : anim.RootTransform().translation.y;
        return float(y) + (package != nullptr ? package->rootHeight : 0.0f);
    }
    const SphereRecord& sphere = package->spheres.records[eye];
    // Falling back to joint 0 is valid because a skeleton without joints was handled above.
    const int32_t joint = sphere.joint >= 0 && sphere.joint < anim.JointCount() ? sphere.joint : 0;
    return float(anim.Joints()[joint].translation.y) - sphere.radius;
}

// The signed angle in the horizontal plane, in radians, from -pi to pi; heights are dropped. From
// (0, 0, 1) to (-1, 0, 0) the first argument of atan2 is 1 and the second 0, giving +pi/2. A
// vector no longer than 0.1 on the plane gives 0, which a caller can't tell from straight ahead.
float Character::HeadingBetween(const Vector3f& from, const Vector3f& to) {
    float fx = from.x, fz = from.z, tx = to.x, tz = to.z;
    const float f2 = fx * fx + fz * fz;
    const float t2 = tx * tx + tz * tz;
    if (!(f2 > kShortestHeading) || !(t2 > kShortestHeading)) return 0.0f;
    const float fl = std::sqrt(f2);
    const float tl = std::sqrt(t2);
    fx /= fl;
    fz /= fl;
    tx /= tl;
    tz /= tl;
    // side = from x (0, 1, 0) = (-fz, 0, fx)
    return std::atan2(tx * -fz + tz * fx, tx * fx + tz * fz);
}

// Positive upwards, within a quarter turn either way: (3, 4, 0) has length 5 and gives atan2(0.8,
// 0.6), about 0.93 radians.
float Character::ElevationOf(const Vector3f& d) {
    const float l2 = d.x * d.x + d.y * d.y + d.z * d.z;
    if (!(l2 > kShortestHeading)) return 0.0f;
    const float l = std::sqrt(l2);
    const float x = d.x / l, y = d.y / l, z = d.z / l;
    return std::atan2(y, std::sqrt(x * x + z * z));
}

float Character::HeadingTo(const Vector3f& point) {
    Vector3f at;
    if (!GetLocation(at, false)) return 0.0f;
    const Vector3f z = ToFloat(anim.RootTransform().axes.axisZ);
    return HeadingBetween(z, {point.x - at.x, point.y - at.y, point.z - at.z});
}

// Later sources override earlier ones: input direction, then path, then formation offset. The
// reference changes along with the target: input is measured from where the root faces, the other
// two from the direction the character moves in. The offset is negated, so the heading points
// against it.
float Character::GetHeadingToTarget() {
    Vector3f reference = ToFloat(anim.RootTransform().axes.axisZ);
    Vector3f target = {0.0f, 0.0f, 0.0f};
    if (!GetInputDirection(target)) target = {0.0f, 0.0f, 0.0f};
    Vector3f pathDirection;
    if (GetPathMove(pathDirection)) {
        reference = GetMoveDirectionWorld();
        target = pathDirection;
    }
    Vector3f offset;
    if (driver != nullptr && !driver->IsDetached() && driver->FormationOffset(offset)) {
        reference = GetMoveDirectionWorld();
        target = {-offset.x, -offset.y, -offset.z};
    }
    return HeadingBetween(reference, target);
}

Vector3f Character::GetMoveDirectionWorld() const {
    const Vector3f& m = path.move.direction;
    // The path's direction is relative to the root. RotateVector works in place on doubles, hence
    // the copy.
    Vector3d d = {m.x, m.y, m.z};
    anim.RootTransform().axes.RotateVector(d);
    return ToFloat(d);
}

float Character::MoveHeading(const Vector3f& direction) const {
    return HeadingBetween(GetMoveDirectionWorld(), direction);
}

void Character::TurnBy(float angle) {
    // RotateRoot builds on the present root, so a non-finite angle would stay in its axes from
    // then on.
    if (!std::isfinite(angle) || angle == 0.0f) return;
    // A positive angle turns as HeadingBetween counts: Z towards -X.
    Basis3d turn;
    turn.SetAxisAngle(-double(angle), 0.0, 1.0, 0.0);
    anim.RotateRoot(turn);
}

// Horizontal speed only, so falling doesn't count: a step of (0.03, -0.5, 0.04) in 0.02 s gives
// 2.5. The test on dt also keeps a paused model from dividing by zero.
float Character::RootSpeed() const {
    const double dt = model != nullptr ? model->time.step : 0.0;
    if (!(dt > 0.0)) return 0.0f;
    const Vector3f& s = animState.rootStep;
    return float(std::sqrt(double(s.x) * s.x + double(s.z) * s.z) / dt);
}

void Character::StepAnimation(double dt) {
    // The driver's goal is updated even while root motion is off. The step is then rebuilt from
    // zero each frame, steering first, with IntegrateFall adding to it.
    if (driver != nullptr) driver->UpdateGoal(dt);
    if (!RootMotionEnabled()) return;
    animState.rootMotionTime += dt;
    animState.rootStep = {0.0f, 0.0f, 0.0f};
    animState.fallCap = 0.0f;
    Vector3f steer;
    if (GetTurnAndSpeed(dt, steer)) animState.rootStep.Add(steer);
    IntegrateFall(dt);
}

void Character::ProbeGround() {
    CharacterAnimState& s = animState;
    // Reset first, so that each early return below means no ground found: offset 0 and not
    // walkable.
    s.groundOffset = 0.0f;
    s.walkable = 0;
    const int32_t eye = package != nullptr ? package->eyeSphere : -1;
    // Without an eye sphere there is nothing to probe from: no ground.
    if (eye < 0 || eye >= package->spheres.count || scene == nullptr) return;
    const SphereRecord& sphere = package->spheres.records[eye];
    if (sphere.joint < 0 || sphere.joint >= anim.JointCount()) return;
    const Vector3d& joint = anim.Joints()[sphere.joint].translation;
    const bool special = (package->dynamics.flags & kDynamicsSpecialFloor) != 0;
    GeometryTree::Group* group = scene->GeometryGroup(special ? kTreeStaticParts : kTreeParts);
    if (group == nullptr) return;
    RayFilter_body filter;
    filter.origin = {joint.x, joint.y + kProbeLift, joint.z};
    filter.direction = {0.0, -1.0, 0.0};
    filter.maxDistance = kRayFilterMaxDistance;
    // The body rule uses this to keep the ray from hitting the character's own party.
    filter.object = this;
    if (!GeometryTree::RayQuery(*group, filter) || filter.bestShape == nullptr) return;
    // The level's shapes carry no skin: the distance is the hit's.
    const double h = filter.origin.y - filter.maxDistance;
    // The offset is zero or negative, measured from the sphere's lowest point. With the joint at 2
    // and radius 0.5, the ray starts at 3; a hit after 2 puts the ground at 1 and the offset at
    // -0.5. Ground above the sphere's bottom, found thanks to the raised start, gives 0.
    s.groundOffset = float(std::fmin(0.0, h - (joint.y - double(sphere.radius))));
    const Vector3d& n = filter.hitNormal;
    const double length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    // Ground steeper than 60 degrees isn't walkable. The absolute value makes the winding of the
    // triangle irrelevant.
    s.walkable = length > 0.0 && std::fabs(n.y / length) > 0.5 ? 1 : 0;
}

void Character::IntegrateFall(double dt) {
    // RootMotionEnabled must come first, as it rules out a null model.
    if (!RootMotionEnabled() || (model->flags & kModelFrozen) != 0) return;
    CharacterAnimState& s = animState;
    const CharacterDynamics& d = package != nullptr ? package->dynamics : CharacterDynamics();
    const float t = float(dt);
    s.fallCap = d.maxBallisticSpeed * t;
    // While airborne, neither gravity nor drift is added; the step keeps only its steering.
    if ((s.flags & kAnimAirborne) != 0) {
        s.groundOffset = 0.0f;
        return;
    }
    // A push replaces drift and gravity for this frame. The air time it sets also feeds the fall
    // formula, so the first fall after the push starts as if five seconds in the air.
    if (!IsZero(s.externalVelocity)) {
        s.airTime = kPushedAirTime;
        s.nearGroundTime = 0.0;
        s.rootStep.Add(
            {s.externalVelocity.x * t, s.externalVelocity.y * t, s.externalVelocity.z * t});
        return;
    }
    ProbeGround();
    if (!EyeSphereHasContacts() && s.airTime > kFreeFallAfter) s.rootMotionMode = 1;
    ClipSequencePlayer& move = anim.Layer(1);
    const float w = move.MotionWeight(0);
    // The launch drift fades with air time, to about 37 percent after 0.5 s, and gives way as the
    // layer's motion weight w nears 1.
    const float m = (1.0f - w) * t * std::exp(-2.0f * float(s.airTime));
    Vector3f drift = {s.launchDirection.x * m, s.launchDirection.y * m, s.launchDirection.z * m};
    const float a0 = float(s.airTime);
    const float a1 = float(s.airTime + dt);
    // The distance fallen between the two air times, positive downwards. With gravity 10, from 0.1
    // to 0.2 s, it is 5 x (0.04 - 0.01) = 0.15. Because it is a difference of squares, the total
    // doesn't depend on the frame length.
    float fall = d.gravity * 0.5f * (a1 * a1 - a0 * a0);
    // The cap takes hold gradually near ground. For a fall of 2 and a cap of 0.5, a near-ground
    // time of 0 leaves 2, 0.05 s gives about 0.9 and 0.1 s gives 0.5.
    if (fall > s.fallCap)
        fall = std::fmax(s.fallCap, std::exp(-16.0f * float(s.nearGroundTime)) * fall);
    s.airTime += dt;
    if (s.walkable != 0) {
        if (s.groundOffset < kFarGround) s.nearGroundTime = 0.0;
        // Counts time once this fall brings the ground within landing distance: offset -0.3 and
        // fall 0.1 make -0.2, inside a distance of 0.25.
        if (-d.landDistance < s.groundOffset + fall) s.nearGroundTime += dt;
    } else {
        s.nearGroundTime = 0.0;
    }
    const Vector3d motion = move.GetMotionDelta(0, false);
    // A clip that moves down itself already supplies part of the fall, so that part is taken off.
    // The floor at 0 keeps a fast clip from turning the fall into a rise.
    if (motion.y < 0.0) {
        fall += move.WeightNow() * float(motion.y) * t;
        if (fall < 0.0f) fall = 0.0f;
    }
    drift.y -= fall;
    s.rootStep.Add(drift);
}

// Moves the step's descent into the running total and brings the ground offset closer to match:
// -0.5 with a step of -0.1 becomes -0.4. Call it once per step after IntegrateFall, as a second
// call would count the same step again.
void Character::AccumulateDescent() {
    if (!RootMotionEnabled() || (model->flags & kModelFrozen) != 0) return;
    if ((animState.flags & kAnimAirborne) != 0 || !(animState.rootStep.y < 0.0f)) return;
    animState.descent += -animState.rootStep.y;
    animState.groundOffset += -animState.rootStep.y;
}

void Character::UpdateRootMotion(bool force) {
    if (!RootMotionEnabled()) return;
    CharacterAnimState& s = animState;
    // Taking off wins over everything else, even force: the character becomes airborne, the old
    // launch drift is dropped and the time starts again.
    if ((s.flags & kAnimLaunch) != 0) {
        s.flags = (s.flags | kAnimAirborne) & ~kAnimSteerAir;
        state.groundAlignment = 1;
        state.noAlignment = 0;
        s.launchDirection = {0.0f, 0.0f, 0.0f};
        s.rootMotionTime = 0.0;
        return;
    }
    // StepAnimation adds to rootMotionTime, and each call without the landing flag sets it back to
    // 0, so it measures one unbroken landing.
    if ((s.flags & kAnimLanding) != 0) {
        if (s.rootMotionTime > kLandedAfter) s.flags |= kAnimLanded;
    } else {
        s.rootMotionTime = 0.0;
    }
    if ((s.flags & kAnimLanded) == 0 && (s.flags & kAnimAirborne) != 0) s.flags &= ~kAnimSteerAir;
    if ((s.flags & kAnimLanded) == 0 && !force) return;
    if ((s.flags & kAnimAirborne) == 0) return;
    // Back from the air: with the times at 0, IntegrateFall starts a fall from rest and the new
    // launch drift at full strength.
    s.flags &= ~kAnimAirborne;
    s.airTime = 0.0;
    s.nearGroundTime = 0.0;
    s.descent = 0.0f;
    s.launchDirection = ToFloat(anim.Layer(1).GetMotionDelta(0, true));
    if (IsZero(s.launchDirection)) {
        // The ground under the eye sphere may move: take its velocity.
        const ModelBody* body = EyeSphereBody();
        const MotionContactNode* node = body != nullptr ? body->contactHead : nullptr;
        if (node != nullptr && node->other != nullptr && node->other->odeBody != nullptr)
            s.launchDirection = ToFloat(BodyLinearVelocity(*node->other->odeBody));
    }
}

// Forcing the update ends an airborne state without waiting for the landing, unless a launch is
// under way. IntegrateFall sets mode 1 directly and so doesn't trigger this.
void Character::SetRootMotionMode(int32_t mode) {
    animState.rootMotionMode = mode;
    UpdateRootMotion(true);
}

}  // namespace character
