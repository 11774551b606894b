// Character movement resolution (MotionWorld::ResolveCharacters and its
// parts) and the solver of its correction planes.
#include "geometry/physics/character_resolution.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "geometry/geometry_filter.h"
#include "geometry/model_part_state.h"
#include "geometry/physics/motion_world_host.h"
#include "geometry/vector4f.h"

namespace geometry {

namespace {

double Length(const Vector3d& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}
bool Finite(const Vector3d& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
Vector3d Scaled(const Vector3d& v, double s) {
    return {v.x * s, v.y * s, v.z * s};
}
Vector3d Cross(const Vector3d& a, const Vector3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Dot(const Vector3d& a, const Vector3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vector3d ToDouble(const Vector3f& v) {
    return {v.x, v.y, v.z};
}

// True for a body that follows a joint: neither dynamic nor detached, and with a joint index of 0
// or more.
bool IsKinematic(const ModelPartState& part) {
    const ModelBody* body = part.body;
    return body != nullptr && (body->flags & (kBodyDynamic | kBodyDetached)) == 0 &&
           body->joint >= 0;
}

// Compares bytes, with no tolerance, so the smallest change in any element counts as movement.
bool SameTransform(const Transform34f& a, const Transform34f& b) {
    return std::memcmp(&a, &b, sizeof(Transform34f)) == 0;
}

// The largest squared movement of the shape's hull vertices from one world
// matrix to the other, and the box of both positions.
double HullMovement(const ModelPartState& part, const Transform34f& from, const Transform34f& to,
                    Vector3f* boxMin, Vector3f* boxMax) {
    double largest = 0.0;
    const ShapeTriangleMesh* mesh = part.shape.triangleMesh;
    // Without a mesh the movement is 0 and the box outputs are left unwritten.
    if (mesh == nullptr) return 0.0;
    // The box starts inside out, so the first vertex sets both corners.
    Vector3f lo = {2e20f, 2e20f, 2e20f}, hi = {-2e20f, -2e20f, -2e20f};
    for (uint32_t i = 0; i < mesh->vertices.count; ++i) {
        Vector3f a = mesh->vertices[i], b = mesh->vertices[i];
        from.TransformPoint(a);
        to.TransformPoint(b);
        // Measured vertex by vertex, so a body that turns on the spot counts as moving by the path
        // of its outermost vertex, even though its translation does not change.
        const Vector3d d = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
        largest = std::max(largest, Dot(d, d));
        for (const Vector3f& p : {a, b}) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
    }
    if (boxMin != nullptr) *boxMin = lo;
    if (boxMax != nullptr) *boxMax = hi;
    return largest;
}

// The transform a fraction f of the way from a to b: the translation
// blended linearly, the rotation as the normalised blend of quaternions.
Transform34f Blend(const Transform34f& a, const Transform34f& b, float f) {
    Quaternion qa, qb;
    qa.SetFromMatrix(a);
    qb.SetFromMatrix(b);
    // A quaternion and its negative are the same rotation, so one is flipped to blend along the
    // shorter way. Without it, (0,0,0,1) and (0,0,0,-1) would cancel to zero halfway and leave
    // nothing to normalise.
    if (double(qa.x) * qb.x + double(qa.y) * qb.y + double(qa.z) * qb.z + double(qa.w) * qb.w < 0.0)
        qb = {-qb.x, -qb.y, -qb.z, -qb.w};
    Quaternion q;
    q.Lerp(qa, qb, f);
    q.Normalize();
    Basis3d axes;
    q.ToMatrix(axes);
    Transform34f out;
    axes.axisX.ToFloat(out.axes.axisX);
    axes.axisY.ToFloat(out.axes.axisY);
    axes.axisZ.ToFloat(out.axes.axisZ);
    out.translation.Lerp(a.translation, b.translation, f);
    return out;
}

// The saved place of a sphere while a step is tried.
struct SavedSphere {
    Transform34f world, part;
    Vector3d pending;
    // Only the head of the list is kept. That is enough because Reprobe drops the head without
    // freeing anything: the old contacts stay in the world's list until the next rebuild, so they
    // can be hooked up again.
    MotionContactNode* contacts;

    explicit SavedSphere(const ModelBody& b)
        : world(b.worldTransform),
          part(b.partMatrix),
          pending(b.pending),
          contacts(b.contactHead) {}
    // Body flags are not part of the saved state, so a step must set its raised or lowered mark
    // only after it has succeeded.
    void Restore(ModelBody& b) const {
        b.worldTransform = world;
        b.partMatrix = part;
        b.pending = pending;
        b.contactHead = contacts;
    }
};

// The lift r - n.y (r - t) of a floor contact: how far the sphere rises to
// rest on it.
double Lift(double r, const Vector3d& n, double t) {
    // For r 0.5 on level ground, a depth of 0.1 gives 0.5 - 0.4 = 0.1 up, and a gap of 0.1 (t =
    // -0.1) gives -0.1, a drop. On a slope with n.y 0.8, the depth of 0.1 gives 0.5 - 0.32 = 0.18.
    return r - n.y * (r - t);
}

}  // namespace

// ---- the solver ------------------------------------------------------------

void MotionWorld::MoveSolver::BeginIteration() {
    // The displacement is not reset, so each iteration goes on correcting the result of the one
    // before. The old total is kept for the stall test in Judge.
    previousTotal = total;
    total = 0.0;
    ++iterations;
    highestLevel = 1;
}

MotionWorld::MoveSolver::Verdict MotionWorld::MoveSolver::Judge() const {
    const double length = Length(*displacement);
    // Tested before success: a contact with broken values adds no plane, so the total could be
    // near zero and pass for a solution.
    if (degenerate || !std::isfinite(length)) return kSolveFails;
    if (total < kSolverTolerance) return kSolveSucceeds;
    if (iterations > kSolverIterations) return kSolveFails;
    // The same large total twice means the planes contradict each other. Two facing walls that
    // each ask for 0.1 add 0.01 + 0.04 in the first round, then 0.04 + 0.04 in every later one,
    // and never settle.
    if (std::fabs(total - previousTotal) < kSolverTolerance && total > kSolverStall)
        return kSolveFails;
    // A solution longer than the limit is refused, unless a one-sided contact was met on the way.
    if (length > lengthLimit && !oneSidedMet) return kSolveFails;
    return kSolveGoesOn;
}

// The displacement at hand survives only if the last round moved nothing, its values are sound,
// and it did not grow past the limit while the solved one was within it. Otherwise the solved one
// is put back.
void MotionWorld::MoveSolver::KeepPolishedOr(const Vector3d& solved) {
    const double length = Length(*displacement);
    const bool longer = length > lengthLimit && !(Length(solved) > lengthLimit);
    if (total > 0.0 || degenerate || !std::isfinite(length) || longer) *displacement = solved;
}

void MotionWorld::MoveSolver::Restart() {
    *displacement = {0.0, 0.0, 0.0};
    // Clears what one attempt builds up. The limits maximumLevel, lengthLimit and onlyFlagged are
    // left alone, so a level lowered after a failed attempt still holds in the next.
    total = 0.0;
    previousTotal = 2e20;
    iterations = 0;
    highestLevel = 1;
    oneSidedMet = false;
    degenerate = false;
    hasLast = 0;
}

// A plane demands Dot(normal, D) >= offset. With an upward normal and offset 0.1, a zero D is
// moved to y = 0.1. A negative offset is a gap: at -0.3, D may go 0.3 towards the surface before
// the plane acts. A plane already met changes nothing and does not become the last plane.
void MotionWorld::MoveSolver::AddPlane(const Vector3f& normal, float offset) {
    Vector3d& D = *displacement;
    const Vector3d n = ToDouble(normal);
    const double o = offset;
    const double b = Dot(n, D);
    if (o < b + 1e-6) return;
    const Vector3d step = Scaled(n, o - b);
    const Vector3d d1 = {D.x + step.x, D.y + step.y, D.z + step.z};
    double added = Dot(step, step);
    const Vector3d m = ToDouble(lastNormal);
    // The straight step is taken when it still satisfies the plane handled before; otherwise it
    // would undo that correction.
    if (hasLast == 0 || lastOffset < Dot(m, d1) + 1e-6) {
        D = d1;
    } else {
        // Slide within the last plane: v lies in it, and the step along v
        // meets the new plane exactly.
        const Vector3d v = Cross(Cross(n, m), m);
        const double h = Dot(v, step);
        // For parallel or opposed normals v vanishes and there is no direction to slide in, so the
        // straight step is taken after all and the division is avoided.
        if (std::fabs(h) > 1e-15) {
            const Vector3d slide = Scaled(v, added / h);
            D = {D.x + slide.x, D.y + slide.y, D.z + slide.z};
            added = Dot(slide, slide);
        } else {
            D = d1;
        }
    }
    lastNormal = normal;
    lastOffset = offset;
    hasLast = 1;
    // The total sums squared lengths, so Judge compares its tolerances with squares and not with
    // distances.
    total += added;
}

void MotionWorld::MoveSolver::AddBodyContacts(const ModelBody& sphere) {
    for (const MotionContactNode* node = sphere.contactHead; node != nullptr; node = node->next) {
        if (!Live(*node)) continue;
        const MotionContact& c = *node->contact;
        // Another character's probe made this contact: it is that
        // character's to resolve. The higher push rank never probes the
        // lower, so the lower one yields; equal ranks each have their own.
        if (c.bodyA != &sphere) continue;
        if (const ModelBody* other = node->other) {
            const int32_t level = other->level;
            // A retry with a lower maximumLevel drops these contacts altogether, and they do not
            // count towards highestLevel either.
            if (level > maximumLevel) continue;
            highestLevel = std::max(highestLevel, level);
            // At equal level, a body whose comparison value is well below the sphere's is ignored.
            // Against a sphere at 10, a body at 5 gives 9.5 and is skipped, while one at 5.5 gives
            // 10.45 and is kept.
            if (level == sphere.level && other->comparison * 1.9f < sphere.comparison) continue;
        }
        if (onlyFlagged && (c.flags & kContactGroupTwo) == 0) continue;
        if ((c.flags & kContactOneSided) != 0) oneSidedMet = true;
        const Vector3d n = NormalSeenFrom(c, &sphere);
        if (!Finite(n) || !std::isfinite(c.depth)) {
            // Recorded instead of used, so that no NaN reaches the displacement; Judge then fails
            // the attempt.
            degenerate = true;
            continue;
        }
        AddPlane({float(n.x), float(n.y), float(n.z)}, c.depth);
    }
}

// ---- placing and sweeping ----------------------------------------------------

namespace {

// The character's sphere i: a body of its model with a sphere record.
ModelBody* SphereAt(MotionWorldHost* host, void* model, int32_t i) {
    // The range is checked before the host is asked, so callers may pass -1 or an outdated index
    // and get null. Bodies without a sphere record count as absent.
    if (host == nullptr || model == nullptr || i < 0 || i >= host->BodyCount(model)) return nullptr;
    ModelBody* body = host->Body(model, i);
    return body != nullptr && body->sphere != nullptr ? body : nullptr;
}

template <class Visit>
void ForEachSphere(MotionWorldHost* host, MotionCharacter& ch, Visit visit) {
    void* model = ch.Model();
    if (host == nullptr || model == nullptr) return;
    const int32_t n = host->BodyCount(model);
    for (int32_t i = 0; i < n; ++i)
        if (ModelBody* body = SphereAt(host, model, i)) visit(i, *body);
}

// Drops the sphere's contacts and probes again, without material effects.
void Reprobe(MotionWorld& world, MotionCharacter& ch, ModelBody& sphere) {
    // The dropped contacts are unlinked from this sphere alone. They remain in the world's list,
    // and in the lists of the bodies they touched, until the next rebuild.
    sphere.contactHead = nullptr;
    world.ProbeBodyContacts(ch, sphere, false);
    world.ProbeCharacterContacts(ch, sphere);
}

}  // namespace

// Pending is the way from the sphere's centre to its joint shifted by the motion delta. With the
// centre at y 1.0, the joint at 1.2 and a delta of -0.1, it is 0.1. If the joint gives no
// transform, the old pending stays.
void MotionWorld::SetPendingFromJoint(MotionCharacter& character, ModelBody& sphere) {
    Transform3d joint;
    if (!character.JointTransform(sphere.joint, joint)) return;
    const Vector3f& m = character.MotionDelta();
    const Vector3d p = SphereCentre(sphere);
    const Vector3d pending = {joint.translation.x + m.x - p.x, joint.translation.y + m.y - p.y,
                              joint.translation.z + m.z - p.z};
    // A broken pose moves nothing.
    sphere.pending = Finite(pending) ? pending : Vector3d{0.0, 0.0, 0.0};
}

// Handles three cases: a sphere already taking part gets a fresh target, one switched off is taken
// out, and one just switched on must first be brought to its joint. A root below 0 means the
// sphere is the root or the model has none.
void MotionWorld::PlaceCharacterBody(MotionCharacter& character, int32_t index, int32_t root) {
    ModelBody* sphere = SphereAt(host, character.Model(), index);
    if (sphere == nullptr) return;
    if (sphere->participation != 0) {
        SetPendingFromJoint(character, *sphere);
        sphere->flags &= ~kBodyReleased;
    }
    const bool off = ((SphereFlags(*sphere) & kSphereReportsGround) != 0 &&
                      (character.CharacterFlags() & kCharacterGroundSpheresOff) != 0) ||
                     (sphere->flags & kBodyDetached) != 0;
    if (off) {
        sphere->flags &= ~(kBodyRaised | kBodyLowered);
        // The root, or a sphere of a model without one, stays in even when switched off.
        if (root >= 0) {
            sphere->participation = 0;
            sphere->flags &= ~kBodyReleased;
        }
        return;
    }
    if (sphere->participation != 0) return;
    sphere->participation = 1;
    ModelBody* rootSphere = root >= 0 ? SphereAt(host, character.Model(), root) : nullptr;
    // With no root to start from, the sphere is put straight on its joint without a sweep.
    if (root < 0 || rootSphere == nullptr) {
        Transform3d joint;
        if (character.JointTransform(sphere->joint, joint) && Finite(joint.translation)) {
            const Vector3d p = SphereCentre(*sphere);
            MoveSphere(*sphere, {joint.translation.x - p.x, joint.translation.y - p.y,
                                 joint.translation.z - p.z});
        }
        SetPendingFromJoint(character, *sphere);
        return;
    }
    // Starting at the root and sweeping outwards keeps the sphere on the character's side of a
    // wall. The root must therefore have been placed first, as ResolveCharacters does.
    const Vector3d from = SphereCentre(*rootSphere);
    const Vector3d p = SphereCentre(*sphere);
    MoveSphere(*sphere, {from.x - p.x, from.y - p.y, from.z - p.z});
    // The old contacts were measured elsewhere, and a deep one among them would stop the sweep
    // before its first step.
    sphere->contactHead = nullptr;
    SetPendingFromJoint(character, *sphere);
    SweepBody(character, *sphere);
}

void MotionWorld::SweepBody(MotionCharacter& character, ModelBody& sphere) {
    // Each step is a little shorter than the radius, so the centre cannot pass a surface between
    // two probes without the overlap being seen.
    const double e = double(SphereRadius(sphere)) - kSweepMargin;
    const double whole = Length(sphere.pending);
    if (!std::isfinite(whole)) {
        sphere.pending = {0.0, 0.0, 0.0};
        return;
    }
    // A tiny sphere takes its whole way at once; else the rounds are
    // bounded by the way in steps of e.
    const int64_t rounds = e > 0.0 ? int64_t(whole / e) + 1 : 1;
    for (int64_t round = 0; round <= rounds; ++round) {
        // The sweep ends at the first overlap. What is left stays in pending, for the passes to
        // use up within their own limits.
        for (const MotionContactNode* n = sphere.contactHead; n != nullptr; n = n->next)
            if (Live(*n) && n->contact->depth > 0.0f) return;
        const double left = Length(sphere.pending);
        // The last stretch is not followed by a probe, so the contact list describes the place
        // before it.
        if (e <= 0.0 || left <= e || round == rounds) {
            MoveSphere(sphere, sphere.pending);
            sphere.pending = {0.0, 0.0, 0.0};
            return;
        }
        const Vector3d d = Scaled(sphere.pending, e / left);
        MoveSphere(sphere, d);
        sphere.pending = {sphere.pending.x - d.x, sphere.pending.y - d.y, sphere.pending.z - d.z};
        Reprobe(*this, character, sphere);
    }
}

// ---- kinematic bodies --------------------------------------------------------

void MotionWorld::UpdateKinematicBody(ModelPartState& shape) {
    ModelBody* body = shape.body;
    if (body == nullptr || poser == nullptr) return;
    const Transform34f savedWorld = body->worldTransform, savedPart = body->partMatrix;
    if (!poser->PoseFromJoint(*body)) return;
    if (SameTransform(savedPart, body->partMatrix)) return;
    Vector3f lo, hi;
    const double largest = std::sqrt(HullMovement(shape, savedPart, body->partMatrix, &lo, &hi));
    if (largest >= kKinematicSmallMove && tree != nullptr) {
        DistanceFilter_body_ch filter;
        MotionCharacter* owner = CharacterOfModel(shape.owner);
        filter.character = owner != nullptr ? owner->FilterObject() : nullptr;
        // The probe is a sphere around the box of the old and new positions, with half the box's
        // diagonal as radius: half sizes of 1, 1 and 0.5 give 1.5.
        filter.point = {0.5 * (double(lo.x) + hi.x), 0.5 * (double(lo.y) + hi.y),
                        0.5 * (double(lo.z) + hi.z)};
        const Vector3d half = {0.5 * (double(hi.x) - lo.x), 0.5 * (double(hi.y) - lo.y),
                               0.5 * (double(hi.z) - lo.z)};
        filter.radius = Length(half);
        filter.bestSquared = filter.radius * filter.radius;
        filter.bestClearance = 0.0;
        GeometryTree::DistanceQuery(tree->groups[3], filter);
        if (filter.foundCharacter == nullptr) {
            shape.shape.UpdateWorldBounds();
            return;
        }
    }
    body->worldTransform = savedWorld;
    body->partMatrix = savedPart;
    body->flags |= kBodyBlocked;
}

bool MotionWorld::MoveKinematicBody(ModelPartState& shape, double largestStep) {
    ModelBody* body = shape.body;
    if (body == nullptr || poser == nullptr) return false;
    const Transform34f fromWorld = body->worldTransform, fromPart = body->partMatrix;
    if (!poser->PoseFromJoint(*body)) return false;
    const Transform34f toWorld = body->worldTransform, toPart = body->partMatrix;
    const double squared = HullMovement(shape, fromPart, toPart, nullptr, nullptr);
    // The value is a square, so this is a movement under 0.001. The negated form also catches NaN.
    // The body is put back, and the false result lets the caller clear its blocked mark.
    if (!(squared >= 1e-6)) {
        body->worldTransform = fromWorld;
        body->partMatrix = fromPart;
        return false;
    }
    const double m = std::sqrt(squared);
    bool more = false;
    if (m > largestStep) {
        // A movement of 0.4 with a step of 0.1 gives f = 0.25. A negative step counts as 0: the
        // body waits where it is but still reports that more is to come. The next call poses it
        // anew and measures from the place reached here.
        const float f = float(std::max(0.0, largestStep) / m);
        body->worldTransform = Blend(fromWorld, toWorld, f);
        body->partMatrix = Blend(fromPart, toPart, f);
        more = true;
    }
    shape.shape.UpdateWorldBounds();

    // Carry the characters it touches along, never down.
    Transform34f inverse;
    // A touched point is taken into the body's space with the old matrix and out again with the
    // new one, so the push includes rotation: a point near the rim of a turntable moves further
    // than one near its centre.
    inverse.SetRigidInverse(fromPart);
    const void* lastPushed = nullptr;
    for (const MotionContactNode* node = body->contactHead; node != nullptr; node = node->next) {
        if (!Live(*node) || node->other == nullptr) continue;
        const ModelBody* other = node->other;
        if ((SphereFlags(*other) & kSphereReportsGround) == 0) continue;
        MotionCharacter* ch = CharacterOfModel(other->owner);
        // Stops a character from being pushed again when several of its contacts follow one
        // another in the list.
        if (ch == nullptr || other->owner == lastPushed) continue;
        const MotionContact& c = *node->contact;
        if (!(c.depth >= kKinematicPushDepth)) continue;
        Vector3f p = c.pointB;
        inverse.TransformPoint(p);
        body->partMatrix.TransformPoint(p);
        Vector3f d = {p.x - c.pointB.x, p.y - c.pointB.y, p.z - c.pointB.z};
        if (d.y < 0.0f) d.y = 0.0f;
        if (!(std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z))) continue;
        if (d.x == 0.0f && d.y == 0.0f && d.z == 0.0f) continue;
        // Pushes add up over the bodies and are held as a demand. ResolveCharacterGroup turns the
        // sum into a plane of its solver and then clears it.
        ch->PushDisplacement().Add(d);
        lastPushed = other->owner;
    }
    return more;
}

// ---- the passes ----------------------------------------------------------------

namespace {

// The vertical catch-up of a raised or lowered ground sphere; true when
// movement is left for later passes.
bool CatchUp(MotionWorldHost* host, MotionCharacter& ch, double u) {
    ModelBody* ground = SphereAt(host, ch.Model(), ch.GroundSphere());
    if (ground == nullptr) return false;
    // A ground sphere that has dropped out or may no longer step loses its marks, and its vertical
    // way goes back to MoveSpheres.
    if (ground->participation == 0 || (ch.GroundFlags() & kGroundMayStep) == 0)
        ground->flags &= ~(kBodyRaised | kBodyLowered);
    float& b = ch.ClimbBudget();
    bool moved = false;
    // Shifting every pending by the same amount, and the motion delta with them, moves the
    // character's target as a whole and leaves its pose intact.
    const auto shiftAll = [&](double dy) {
        ForEachSphere(host, ch, [&](int32_t, ModelBody& s) { s.pending.y += dy; });
        ch.MotionDelta().y = float(ch.MotionDelta().y + dy);
    };
    // After a step down the ground sphere sits below its joint, so its pending y is positive.
    // Shifting all targets down shrinks it: with 0.3 pending and 0.1 allowed, 0.2 is left for
    // later passes. When the rest fits into one shift, the mark is cleared.
    if ((ground->flags & kBodyLowered) != 0 && b > 0.0f) {
        const double a = std::min(double(b), u);
        if (ground->pending.y > a) {
            b = float(b - a);
            shiftAll(-a);
            moved = b > 0.0f;
        } else {
            // The full allowance is charged even when the remaining way is shorter.
            b = float(b - a);
            ground->flags &= ~kBodyLowered;
            shiftAll(-ground->pending.y);
        }
    }
    // The mirror case: after a step up the pending y is negative, and all targets rise until it
    // reaches zero.
    if ((ground->flags & kBodyRaised) != 0 && b > 0.0f) {
        const double a = std::min(double(b), u);
        if (-ground->pending.y > a) {
            b = float(b - a);
            shiftAll(a);
            moved = moved || b > 0.0f;
        } else {
            b = float(b - a);
            ground->flags &= ~kBodyRaised;
            shiftAll(-ground->pending.y);
        }
    }
    return moved;
}

// Moves the participating spheres at most u along their pending
// displacements; true when some way is left.
bool MoveSpheres(MotionWorldHost* host, MotionCharacter& ch, double u) {
    bool moved = false;
    ForEachSphere(host, ch, [&](int32_t, ModelBody& s) {
        if (s.participation == 0) return;
        Vector3d d = s.pending;
        // The height of a stepped sphere belongs to CatchUp. Moving it here would pull the sphere
        // back off the step.
        if ((s.flags & (kBodyRaised | kBodyLowered)) != 0) d.y = 0.0;
        const double l = Length(d);
        if (!std::isfinite(l)) {
            s.pending = {0.0, 0.0, 0.0};
            return;
        }
        // With 0.5 to go and u at 0.2, the sphere moves 0.2 in the same direction and keeps 0.3
        // pending. Returning true asks for another pass.
        if (l > u) {
            d = Scaled(d, u / l);
            moved = true;
        }
        MoveSphere(s, d);
        s.pending = {s.pending.x - d.x, s.pending.y - d.y, s.pending.z - d.z};
    });
    return moved;
}

}  // namespace

// After contacts, spheres and animated bodies are set up, each pass moves everything by a distance
// too short to pass through anything, rebuilds the contacts at the new places and pushes each
// group out of what it overlaps. Passes end when nothing reports movement left or at
// kResolutionPasses.
void MotionWorld::ResolveCharacters() {
    resolution = {};
    if (!dynamics.IsCreated()) {
        // No dynamics: animated bodies go straight to their pose.
        if (bodyGroup == nullptr || poser == nullptr) return;
        for (GeometryShape* s = bodyGroup->head; s != nullptr; s = s->listNext) {
            ModelPartState& part = *ModelPartState::FromShape(s);
            if (IsKinematic(part) && poser->PoseFromJoint(*part.body)) s->UpdateWorldBounds();
        }
        return;
    }
    RebuildCharacterContacts();
    for (int32_t i = 0; i < characterCount; ++i) {
        MotionCharacter* ch = characters[i];
        if (ch == nullptr || !IsCharacterActive(*ch)) continue;
        ch->PushDisplacement() = {0.0f, 0.0f, 0.0f};
        const int32_t root = ch->RootSphere();
        const bool hasRoot = SphereAt(host, ch->Model(), root) != nullptr;
        // The root goes first because the other spheres are swept out from its centre.
        if (hasRoot) PlaceCharacterBody(*ch, root, -1);
        ForEachSphere(host, *ch, [&](int32_t index, ModelBody&) {
            if (!hasRoot || index != root) PlaceCharacterBody(*ch, index, hasRoot ? root : -1);
        });
    }
    // Collected up front: the bodies' list order changes as their boxes
    // move.
    GeometryArray<ModelPartState*> kinematic;
    if (bodyGroup != nullptr) {
        for (GeometryShape* s = bodyGroup->head; s != nullptr; s = s->listNext) {
            ModelPartState* part = ModelPartState::FromShape(s);
            if (IsKinematic(*part)) kinematic.AppendN(&part, 1);
        }
    }
    for (int32_t i = 0; i < kinematic.count; ++i) UpdateKinematicBody(*kinematic[i]);

    GeometryArray<MotionCharacter*> group;
    for (int32_t pass = 0; pass < kResolutionPasses; ++pass) {
        ++resolution.passes;
        double limit = kPassReach, gap = kPassReach;
        for (int32_t i = 0; i < bodyContacts.count; ++i) {
            const MotionContact& c = *bodyContacts[i];
            if (c.bodyA == nullptr) continue;
            if (c.bodyA->nearest < limit) limit = c.bodyA->nearest;
            // Radius less depth gives back the distance to the level's surface: a radius of 0.5
            // and a gap of 0.1 make 0.6.
            const double g = double(SphereRadius(*c.bodyA)) - c.depth;
            if (c.bodyB == nullptr && g < gap) gap = g;
        }
        limit = std::max(0.0, limit);
        gap = std::max(0.0, gap);
        bool moved = false;

        // Raising the stamp makes all marks of earlier rounds stale, so every character can be
        // collected again. It is raised once more before the solve, because the rebuilt contacts
        // may join different characters.
        ++passStamp;
        // The nearest distance is halved because both bodies may be moving towards each other,
        // while the level stands still and allows the whole gap. With limit 0.6 and gap 0.5 the
        // step is 0.3 less the margin; with gap 0.2 it is 0.2 less the margin.
        const double u = std::max(0.0, std::min(limit / 2.0, gap) - kPassMargin);
        for (int32_t i = 0; i < characterCount; ++i) {
            if (characters[i] == nullptr || !IsCharacterFree(*characters[i])) continue;
            group.SetCount(0);
            CollectCharacterGroup(*characters[i], group);
            for (int32_t k = 0; k < group.count; ++k) {
                MotionCharacter& member = *group[k];
                if (!IsCharacterActive(member)) continue;
                // The call stands before the || on purpose: the other way round, it would be
                // skipped as soon as anything had moved. CatchUp must also come before
                // MoveSpheres, as it shifts the pending ways and can clear the marks that the
                // latter reads.
                moved = CatchUp(host, member, u) || moved;
                moved = MoveSpheres(host, member, u) || moved;
            }
        }
        for (int32_t i = 0; i < kinematic.count; ++i) {
            ModelPartState& part = *kinematic[i];
            if ((part.body->flags & kBodyBlocked) == 0) continue;
            double nearest = kPassReach;
            for (const MotionContactNode* n = part.body->contactHead; n != nullptr; n = n->next)
                if (Live(*n) && n->other != nullptr && n->other->nearest < nearest)
                    nearest = n->other->nearest;
            // Half the distance of the closest touching sphere leaves that sphere room for its own
            // half. The result may be negative, which MoveKinematicBody treats as standing still.
            const double s = 0.5 * nearest - kPassMargin;
            if (MoveKinematicBody(part, s)) {
                moved = true;
            } else {
                part.body->flags &= ~kBodyBlocked;
            }
        }

        // The old depths belong to the places before the move, and the solve below would correct
        // by the wrong amounts.
        RebuildCharacterContacts();
        ++passStamp;
        for (int32_t i = 0; i < characterCount; ++i) {
            if (characters[i] == nullptr || !IsCharacterFree(*characters[i])) continue;
            group.SetCount(0);
            CollectCharacterGroup(*characters[i], group);
            if (ResolveCharacterGroup(group.data, group.count, limit / 2.0)) moved = true;
        }
        if (!moved) break;
    }
    group.FreeData();
    kinematic.FreeData();
}

// ---- one group ------------------------------------------------------------------

namespace {

// Starts out as in mid-air, and Classify changes it contact by contact. A ground sphere without
// contacts therefore has no close floor and, unless stepping is barred, tries a step down.
struct GroundState {
    bool free = true;
    bool noFloor = true;
    bool standing = false;
    bool wall = false;
    bool noCloseFloor = true;
};

GroundState Classify(const ModelBody& ground, MotionCharacter& ch) {
    GroundState g;
    const double r = SphereRadius(ground);
    for (const MotionContactNode* node = ground.contactHead; node != nullptr; node = node->next) {
        if (!Live(*node)) continue;
        const double t = node->contact->depth;
        const Vector3d n = NormalSeenFrom(*node->contact, &ground);
        if (t > kGroundNear) g.free = false;
        if (n.y > kFloorNormalY) {
            if (t > kGroundNear) {
                g.noFloor = false;
                // Touching a floor is not yet standing: the sphere must also need lifting to rest
                // on it.
                if (Lift(r, n, t) > 0.0) g.standing = true;
            }
            if (t > kGroundClose) g.noCloseFloor = false;
        } else if (t > 0.0) {
            g.wall = true;
        }
    }
    // Clearing both marks rules out a step in either direction. A sphere still raised from an
    // earlier step has to be caught up with first; a lowered one may step again.
    if (ground.participation == 0 || (ground.flags & kBodyRaised) != 0 ||
        (ch.GroundFlags() & kGroundMayStep) == 0) {
        g.wall = false;
        g.noCloseFloor = false;
    }
    return g;
}

// Heights below this make no step.
constexpr double kStepMargin = 0.001;

// The first height h of a step: the smallest r - t over the contacts (at
// most r), less the margin, cut to what the step has left.
double StepHeight(const ModelBody& s, double left) {
    // Radius less depth is the distance to a surface, so a rise or drop of less than the smallest
    // one cannot carry the centre through it. A radius of 0.5 with a depth of 0.1 allows 0.4 -
    // 0.001 = 0.399.
    const double r = SphereRadius(s);
    double h = r;
    for (const MotionContactNode* node = s.contactHead; node != nullptr; node = node->next)
        if (Live(*node)) h = std::min(h, r - double(node->contact->depth));
    return std::min(h - kStepMargin, left);
}

// Pending changes by the opposite amount, so the sphere's target stays where it was and the
// remaining way shows how far it is off.
void Lift(ModelBody& s, double dy) {
    MoveSphere(s, {0.0, dy, 0.0});
    s.pending.y -= dy;
}

}  // namespace

// Tries to step the ground sphere up onto what blocks it; true when it
// stepped.
static bool StepUp(MotionWorld& world, MotionCharacter& ch, ModelBody& s,
                   const SavedSphere& saved) {
    const double r = SphereRadius(s);
    const double height = ch.StepUpHeight();
    double total = 0.0;
    // Rises in stages, probing after each, until a floor to rest on turns up. Each stage uses at
    // least kStepMargin of the height, so the loop ends; once too little is left, the sphere is
    // put back with its old contacts.
    for (;;) {
        const double h = StepHeight(s, height - total);
        if (!(h >= kStepMargin)) {
            saved.Restore(s);
            return false;
        }
        Lift(s, h);
        total += h;
        Reprobe(world, ch, s);
        bool found = false;
        double best = 0.0;
        for (const MotionContactNode* node = s.contactHead; node != nullptr; node = node->next) {
            if (!Live(*node)) continue;
            const Vector3d n = NormalSeenFrom(*node->contact, &s);
            if (!(n.y > kFloorNormalY)) continue;
            const double lift = Lift(r, n, node->contact->depth);
            // The step must leave the sphere higher than it started by
            // more than the depths' float rounding.
            if (total + lift < height && lift > kStepMargin - total && (!found || lift > best)) {
                // The largest lift wins, so the sphere rests on the highest of the floors found.
                // It may be negative: raised by 0.3 with a lift of -0.1, the sphere settles 0.2
                // above its start.
                found = true;
                best = lift;
            }
        }
        if (found) {
            Lift(s, best);
            Reprobe(world, ch, s);
            // The mark leaves the rest of the character's rise to CatchUp in later passes.
            s.flags |= kBodyRaised;
            return true;
        }
    }
}

// Tries to step the ground sphere down onto a floor within the step-down
// depth; true when it stepped.
static bool StepDown(MotionWorld& world, MotionCharacter& ch, ModelBody& s,
                     const SavedSphere& saved) {
    const double r = SphereRadius(s);
    const double depth = ch.StepDownDepth();
    double total = 0.0;
    for (;;) {
        const double h = StepHeight(s, depth - total);
        if (!(h >= kStepMargin)) {
            saved.Restore(s);
            return false;
        }
        Lift(s, -h);
        total += h;
        Reprobe(world, ch, s);
        bool found = false, blocked = false;
        // Starts at the depth still allowed, so a floor further down than that does not count, and
        // the floor reached first wins.
        double drop = depth - total;
        for (const MotionContactNode* node = s.contactHead; node != nullptr; node = node->next) {
            if (!Live(*node)) continue;
            const double t = node->contact->depth;
            const Vector3d n = NormalSeenFrom(*node->contact, &s);
            if (n.y > kFloorNormalY) {
                // Negative when the sphere has sunk into the floor. Lowered by 0.2 and 0.05 deep
                // in level ground, it gets d = -0.05 and comes to rest 0.15 below its start.
                const double d = -Lift(r, n, t);
                if (d < drop) {
                    drop = d;
                    found = true;
                }
            } else if (t > 0.0) {
                blocked = true;
            }
        }
        // Touching anything but a floor on the way down cancels the step, and so does a floor that
        // would leave the sphere practically where it began.
        if (blocked || (found && total + drop < kStepMargin)) {
            saved.Restore(s);
            return false;
        }
        if (found) {
            Lift(s, -drop);
            Reprobe(world, ch, s);
            s.flags |= kBodyLowered;
            return true;
        }
    }
}

// The plane solve of one set of spheres (all the participating, not
// released ones, or one released sphere); false when it fails.
template <class Spheres>
static bool Solve(MotionWorld::MoveSolver& solver, const Vector3f* push, Spheres spheres) {
    return solver.Run([&] {
        const double p = push != nullptr ? push->Length() : 0.0;
        // A push becomes a plane along its own direction with its length as offset, so the
        // solution must go at least that far: (0,0.1,0) asks for 0.1 upwards. A zero push has no
        // direction and adds no plane.
        if (p > 0.0)
            solver.AddPlane({float(push->x / p), float(push->y / p), float(push->z / p)}, float(p));
        spheres([&](const ModelBody& s) { solver.AddBodyContacts(s); });
    });
}

bool MotionWorld::ResolveCharacterGroup(MotionCharacter* const* list, int32_t count, double step) {
    bool movement = false;
    // The largest climb budget is shared, so characters in contact catch up with their steps at
    // the same rate.
    float budget = 0.0f;
    for (int32_t i = 0; i < count; ++i)
        if (list[i] != nullptr) budget = std::max(budget, list[i]->ClimbBudget());

    for (int32_t i = 0; i < count; ++i) {
        MotionCharacter* chp = list[i];
        if (chp == nullptr || host == nullptr || chp->Model() == nullptr) continue;
        MotionCharacter& ch = *chp;
        if ((host->InstanceFlags(ch.Model()) & (kInstancePhysicsDriven | kInstanceHidden)) != 0)
            continue;
        ch.ClimbBudget() = std::max(ch.ClimbBudget(), budget);

        // Ground classification, steps up and down.
        ModelBody* ground = SphereAt(host, ch.Model(), ch.GroundSphere());
        GroundState g;
        if (ground != nullptr) {
            g = Classify(*ground, ch);
            const SavedSphere saved(*ground);
            if (g.wall) {
                // A step counts as movement only while budget is left, since without it CatchUp
                // could not follow in another pass.
                if (StepUp(*this, ch, *ground, saved) && ch.ClimbBudget() > 0.0f) movement = true;
            } else if (g.noCloseFloor) {
                if (StepDown(*this, ch, *ground, saved) && ch.ClimbBudget() > 0.0f) movement = true;
            }
        }

        // The plane solve, releasing spheres and lowering the level until
        // it succeeds or nothing is left to try.
        Vector3d D = {0.0, 0.0, 0.0};
        MoveSolver solver;
        solver.displacement = &D;
        solver.onlyFlagged = (ch.PackageFlags() & kPackageGroupTwo) != 0;
        solver.lengthLimit = float(kSolverLengthFactor * step);
        // The flags are read at each visit, so a sphere released after a failed attempt is missing
        // from the next one and from the final move.
        const auto solid = [&](auto visit) {
            ForEachSphere(host, ch, [&](int32_t, ModelBody& s) {
                if (s.participation != 0 && (s.flags & kBodyReleased) == 0) visit(s);
            });
        };
        bool solved = false;
        // Each failure removes something. If a contact of level 2 or more took part, the highest
        // level is dropped: 3 lowers maximumLevel to 2. Otherwise the sphere with the lowest
        // priority number is released. Both run out, so the loop ends.
        for (;;) {
            solver.Restart();
            if (Solve(solver, &ch.PushDisplacement(), solid)) {
                solved = true;
                break;
            }
            if (solver.highestLevel < 2) {
                ModelBody* pick = nullptr;
                ForEachSphere(host, ch, [&](int32_t, ModelBody& s) {
                    // Spheres without contacts cannot be the cause, and priority -1 marks those
                    // that must not be released.
                    if (s.participation == 0 || (s.flags & kBodyReleased) != 0 ||
                        s.contactHead == nullptr || SpherePriority(s) == -1)
                        return;
                    if (pick == nullptr || SpherePriority(s) < SpherePriority(*pick)) pick = &s;
                });
                if (pick == nullptr) break;
                pick->flags |= kBodyReleased;
            } else {
                solver.maximumLevel = solver.highestLevel - 1;
            }
        }
        resolution.solverIterations += solver.iterations;
        if (!solved) {
            // With no sphere left to give up, the character is killed and not moved by a false
            // solution.
            ch.KillDeferred();
            D = {0.0, 0.0, 0.0};
        }

        // Released spheres, each alone.
        const int32_t maximumLevel = solver.maximumLevel;
        ModelBody* root = SphereAt(host, ch.Model(), ch.RootSphere());
        ForEachSphere(host, ch, [&](int32_t, ModelBody& s) {
            if (s.participation == 0 || (s.flags & kBodyReleased) == 0) return;
            Vector3d own = {0.0, 0.0, 0.0};
            MoveSolver alone;
            alone.displacement = &own;
            alone.onlyFlagged = solver.onlyFlagged;
            // A released sphere may correct itself by no more than its own radius, unless a
            // one-sided contact lifts the limit.
            alone.lengthLimit = SphereRadius(s);
            alone.maximumLevel = maximumLevel;
            alone.Restart();
            const bool ok = Solve(alone, nullptr, [&](auto visit) { visit(s); });
            resolution.solverIterations += alone.iterations;
            if (ok) {
                MoveSphere(s, own);
            } else if (root != nullptr) {
                // A sphere that finds no place of its own is drawn in to the root's centre, and
                // its pending is dropped so that it does not set off again at once. Without a root
                // there is nowhere to put it, and the character is killed.
                const Vector3d to = SphereCentre(*root), at = SphereCentre(s);
                MoveSphere(s, {to.x - at.x, to.y - at.y, to.z - at.z});
                s.pending = {0.0, 0.0, 0.0};
            } else {
                ch.KillDeferred();
            }
        });

        // Apply.
        Vector3f& m = ch.MotionDelta();
        // The correction goes into the motion delta as well as the spheres, so joint targets
        // computed from it later include the push.
        m = {float(m.x + D.x), float(m.y + D.y), float(m.z + D.z)};
        ch.PushDisplacement() = {0.0f, 0.0f, 0.0f};
        solid([&](ModelBody& s) { MoveSphere(s, D); });

        if (ground != nullptr) {
            // D pushing straight back against a downward motion stands the
            // character on what it pushes against.
            if (m.y < 0.0f && D.y > 0.0) {
                const Vector3d md = ToDouble(m);
                const Vector3d c = Cross(md, D);
                const double q = D.y * md.y;
                // The quotient is the squared tangent of the angle between the two lines. For m
                // (0,-0.2,0), a D of (0,0.1,0) gives 0 and passes; (0.05,0.1,0) gives 0.0001 /
                // 0.0004 = 0.25 and does not.
                if (Dot(c, c) / (q * q) < 0.0001) {
                    g.standing = true;
                    g.free = false;
                    g.noFloor = false;
                }
            }
            uint32_t& flags = ch.GroundFlags();
            flags &= ~(kGroundStanding | kGroundFree | kGroundNoFloor);
            if (g.standing) flags |= kGroundStanding;
            // While a step is still being caught up, the ground sphere is off its joint on
            // purpose, so a lack of contact does not count as being in the air.
            if (g.free && !g.standing && (ground->flags & (kBodyRaised | kBodyLowered)) == 0)
                flags |= kGroundFree;
            if (g.noFloor && !g.standing) flags |= kGroundNoFloor;
            ch.UpdateRootMotion();
        }
    }
    return movement;
}

}  // namespace geometry
