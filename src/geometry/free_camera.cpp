/*
 * Turns look, dolly and key input into a smoothed camera transform. Input calls collect sums and
 * flags; Update places the camera if a target change cleared kInitialised, runs Step and keeps the
 * output as the start of the next blend. Step blends the output towards the desired transform,
 * then moves the desired position. When IsRelative holds, positions are offsets in the camera's
 * own frame, which GetTransform turns into world space with the anchor. GetTransform calls Update
 * itself.
 */
#include "geometry/free_camera.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/quaterniond.h"
#include "shell/app/app_clock.h"

namespace geometry {

namespace {

constexpr double kLevelTime = 4.0;  // seconds per acceleration level
constexpr double kMaxLevel = 3.0;
constexpr double kHoldTime = 0.2;
constexpr double kInputRecent = 1.0;  // input younger than this smooths
constexpr double kInputScale = 0.01;
constexpr double kSlowFactor = 0.2;

double Now() {
    return shell::g_gameTime;
}

void PitchedAxes(const Basis3d& level, double pitch, Basis3d& out) {
    Basis3d turn;
    turn.SetAxisAngle(-pitch, 1.0, 0.0, 0.0);
    level.MultiplyBasis(turn, out);
}

bool IsFinite(const Vector3d& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

}  // namespace

// Looking straight up or down, Z has no level part left while X keeps its full length, so the yaw
// is then taken from X instead of from a near-zero vector.
void LevelAxes(const Basis3d& from, Basis3d& out) {
    Vector3d z = {from.axisZ.x, 0.0, from.axisZ.z};
    Vector3d x = {from.axisX.x, 0.0, from.axisX.z};
    const Vector3d y = {0.0, 1.0, 0.0};
    if (x.LengthSquared() < z.LengthSquared()) {
        z.Normalize();
        x.SetCross(y, z);
    } else if (x.LengthSquared() > 0.0) {
        x.Normalize();
        z.SetCross(x, y);
    } else {
        x = {1.0, 0.0, 0.0};
        z = {0.0, 0.0, 1.0};
    }
    out.axisX = x;
    out.axisY = y;
    out.axisZ = z;
}

FreeCamera::FreeCamera() {
    current.SetScaledIdentity(0.0);
    desired.SetScaledIdentity(0.0);
    output.SetScaledIdentity(0.0);
    target.SetScaledIdentity(0.0);
    snapshot.SetScaledIdentity(0.0);
    yawBasis.SetScaledIdentity(1.0);
    axes.SetScaledIdentity(1.0);
    acceleration.from = 0.0f;
    acceleration.to = 1.0f;
    acceleration.windowStart = 0.0f;
    acceleration.windowEnd = float(kMaxLevel);
    acceleration.rate = 1.0;
}

// Input adds up until a Step with a non-zero dt consumes it. Zero input must not renew
// lastInputTime, or an idle device would keep the smoothing on.
void FreeCamera::AddLookInput(float yaw, float pitchDelta) {
    yawInput += yaw;
    pitchInput += pitchDelta;
    if (yaw != 0.0f || pitchDelta != 0.0f) lastInputTime = Now();
}

void FreeCamera::AddDollyInput(float d) {
    dollyInput += d;
    if (d != 0.0f) lastInputTime = Now();
}

void FreeCamera::ResetAcceleration() {
    acceleration.time = 0.0;
    acceleration.target = 0.0;
    accelerationTimer = 0.0;
}

void FreeCamera::SetMoveKey(uint32_t keyBit, bool pressed) {
    // A repeated press must stop here: it would otherwise put accelerationTimer back to 4 s and
    // hold off the next speed level.
    if (((flags & keyBit) != 0) == pressed) return;
    const bool forward = (flags & kForwardKey) != 0;
    const bool backward = (flags & kBackwardKey) != 0;
    if (!forward && !backward) flags &= ~kSlow;
    if (pressed) {
        if (keyBit == kForwardKey) {
            // With both keys down, the one pressed first keeps the direction at a fifth of the
            // speed: forward pressed second does not set kMovingForward, so Step goes on moving
            // backward.
            if (backward) {
                flags |= kSlow;
            } else {
                flags |= kMovingForward;
            }
            accelerationTimer = kLevelTime;
        } else if (keyBit == kBackwardKey) {
            if (forward) flags |= kSlow;
            ResetAcceleration();
        } else if (keyBit == kLeftKey || keyBit == kRightKey) {
            ResetAcceleration();
        }
        flags |= keyBit;
    } else {
        if (keyBit == kBackwardKey && forward) flags |= kMovingForward;
        if (keyBit == kForwardKey) {
            flags &= ~kMovingForward;
            ResetAcceleration();
        }
        flags &= ~keyBit;
    }
    lastInputTime = Now();
}

void FreeCamera::SetTarget(const Transform3d& t, const Vector3d& point, bool absolute,
                           bool takeSnapshot) {
    if (takeSnapshot) Snapshot();
    target = t;
    if (absolute) {
        flags |= kAbsoluteTarget;
    } else {
        flags &= ~kAbsoluteTarget;
        Transform3d inverse;
        inverse.SetInverse(t);
        // For a target at (0, 0, 5) with identity axes and the point at the origin, the inverse
        // gives (0, 0, -5) and relativeStart becomes (0, 0, 5).
        Vector3d p = point;
        inverse.TransformPointDouble(p);
        // A singular target has no inverse: keep the old start.
        if (IsFinite(p)) relativeStart = p.Negate();
    }
    flags &= ~kInitialised;
}

void FreeCamera::SetView(const Transform3d& view, bool takeSnapshot) {
    if (takeSnapshot) Snapshot();
    target = view;
    flags |= kAbsoluteTarget | kLastPositionFree;
    flags &= ~kInitialised;
    // ProbeGround measures from here and leaves the height alone until the camera has moved at
    // least one unit.
    lastFreePosition = view.translation;
}

void FreeCamera::Attach(bool on) {
    target = current;
    if (on) {
        Transform3d inverse;
        inverse.SetInverse(output);
        Vector3d p = anchor;
        inverse.TransformPointDouble(p);
        if (IsFinite(p)) relativeStart = p.Negate();
        flags |= kAttached;
        flags &= ~kInitialised;
    } else {
        flags &= ~(kAttached | kInitialised);
    }
}

// Both masks drop the key bits, so a held key stops moving the camera until it is reported as
// pressed again. Leaving the attached state also clears kInitialised, which makes the next Update
// place the camera anew.
void FreeCamera::Detach() {
    if (flags & kAttached) {
        target = current;
        flags &= kAbsoluteTarget | kLastPositionFree | 0x1u;
    } else {
        flags &= kInitialised | kAbsoluteTarget | kLastPositionFree | 0x1u;
    }
}

void FreeCamera::Snapshot() {
    snapshot = current;
    hold = true;
    holdEnd = Now() + kHoldTime;
}

double FreeCamera::SpeedFactor() const {
    return std::exp(acceleration.time);
}

void FreeCamera::PlaceFirstFrame() {
    Basis3d level;
    LevelAxes(target.axes, level);
    const Vector3d& z = target.axes.axisZ;
    // The slope of Z against the level plane. PitchedAxes rebuilds the axes from yaw and this
    // angle alone, so any roll in the target is lost.
    pitch = std::atan2(z.y, std::sqrt(z.x * z.x + z.z * z.z));
    previousPitch = pitch;
    yawBasis = level;
    axes = level;
    // A world-mode target says where the camera is; a relative one keeps its
    // offset from the anchor.
    current.translation = IsRelative() ? relativeStart : target.translation;
    PitchedAxes(level, pitch, current.axes);
    desired = current;
    output = current;
    flags |= kInitialised;
}

void FreeCamera::Update() {
    const double now = Now();
    if ((flags & kInitialised) == 0) PlaceFirstFrame();
    Step(now - lastStepTime);
    current = output;
    previousPitch = pitch;
    axes = yawBasis;
    lastStepTime = now;
}

void FreeCamera::GetTransform(Transform3d& out) {
    Update();
    out = output;
    if (IsRelative()) {
        Vector3d t;
        output.axes.MultiplyVector(output.translation, t);
        out.translation = t.Add(anchor);
    }
}

void FreeCamera::Step(double dt) {
    if (dt == 0.0) return;
    const double now = Now();

    // 1. Acceleration: one level more every 4 s a key is held.
    if (accelerationTimer > 0.0) {
        accelerationTimer -= dt;
        if (accelerationTimer <= 0.0) {
            accelerationTimer = kLevelTime;
            if (acceleration.target < kMaxLevel) acceleration.target += 1.0;
        }
    }
    acceleration.Advance(dt);

    // 2. A snapshot held long enough becomes the target again.
    if (hold && now > holdEnd) {
        hold = false;
        // SetView clears kInitialised, so the camera goes to the snapshot at the next Update; the
        // rest of this step still works from the old placement.
        SetView(snapshot, false);
    }

    // 3. Smoothing only while input keeps coming.
    double wA = 1.0, wB = 1.0;
    if (now - lastInputTime < kInputRecent) {
        // A weight of 1 reaches the desired value at once. At dt = 1/60 s the position covers
        // about 15% of the way and the orientation about 43%; frames at or above the limits are
        // not smoothed.
        if (dt < 0.2) wA = 1.0 - std::exp(-dt / 0.1);
        if (dt < 0.1) wB = 1.0 - std::exp(-dt / 0.03);
    }

    // 4. Yaw about the world's up axis, pitch about the camera's X.
    Basis3d yawTurn;
    yawTurn.SetAxisAngle(-(double(yawInput) * kInputScale), 0.0, 1.0, 0.0);
    yawTurn.MultiplyBasis(yawBasis, yawBasis);
    // 100 input units make one radian. The clamp ends at straight up and straight down, so the
    // view cannot tip over.
    pitch = std::clamp(previousPitch - double(pitchInput) * kInputScale, -std::numbers::pi / 2,
                       std::numbers::pi / 2);
    PitchedAxes(yawBasis, pitch, desired.axes);

    // 5. Orientation blend.
    Quaterniond from, to, blend;
    from.SetFromBasis(current.axes);
    to.SetFromBasis(desired.axes);
    // q and -q are the same rotation, so the signs are matched first; otherwise the blend could
    // take the long way round.
    to.AlignTo(from);
    blend.Lerp(from, to, wB);
    blend.Normalize();
    blend.ToBasis(output.axes);

    // 6. Position blend.
    output.translation.Lerp(current.translation, desired.translation, wA);

    // 7. Key movement.
    double f = 0.0, s = 0.0;
    if ((flags & kForwardKey) && (flags & kMovingForward)) {
        f = 1.0;
    } else if (flags & kBackwardKey) {
        f = -1.0;
    }
    if (flags & kLeftKey) s = -1.0;
    if (flags & kRightKey) s += 1.0;
    if (flags & kSlow) {
        f *= kSlowFactor;
        s *= kSlowFactor;
    }
    const double v = (flags & kFixedSpeed) ? double(fixedSpeed) : SpeedFactor() * baseSpeed;
    // Forward is along -Z, hence the minus: at speed 2 and dt 0.5, f = 1 gives e = -1. The output
    // position is already blended, so this movement shows from the next step on.
    const double e = double(dollyInput) * kInputScale - f * dt * v;
    const double side = v * dt * s;
    if (IsRelative()) {
        desired.translation.z += e;
        desired.translation.x += side;
    } else {
        Vector3d move = output.axes.axisZ;
        move.Scale(e);
        desired.translation.Add(move);
        move = output.axes.axisX;
        move.Scale(side);
        desired.translation.Add(move);
    }

    // 8. Where the camera wants to be, in world space.
    Vector3d j = desired.translation;
    if (IsRelative()) {
        output.axes.MultiplyVector(desired.translation, j);
        j.Add(anchor);
    }

    // 9. Keep one height above the floor.
    ProbeGround(j);

    // 10.
    yawInput = pitchInput = dollyInput = 0.0f;
}

void FreeCamera::ProbeGround(const Vector3d& j) {
    if ((flags & (kFixedSpeed | kAttached | kNoCollision)) || collision == 0) {
        flags |= kLastPositionFree;
        lastFreePosition = j;
        return;
    }
    if (flags & kLastPositionFree) {
        Vector3d d;
        j.Subtract(lastFreePosition, d);
        if (d.LengthSquared() < 1.0) return;
    }
    flags &= ~kLastPositionFree;
    if (tree == nullptr) return;
    RayFilter filter;
    filter.origin = j;
    // The direction is one groundHeight long, so t counts heights. With a height of 1.7 and t =
    // 1.2 the floor is 2.04 below, and y drops by 0.2 x 1.7 = 0.34 to leave 1.7. Outside 0.5 to
    // 1.5 the height stays as it is.
    filter.direction = {0.0, -double(groundHeight), 0.0};
    filter.maxDistance = kRayFilterMaxDistance;
    filter.sideMask = kAllSides;
    GeometryTree::RayQuery(tree->groups[0], filter);
    const double t = filter.maxDistance;
    if (filter.hitSide != 0 && t > 0.5 && t < 1.5) {
        desired.translation.y -= (t - 1.0) * groundHeight;
    }
}

}  // namespace geometry
